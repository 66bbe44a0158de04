/*
 * Applies a changed service set to a running hub as a strict sequence in which each step relies on
 * the one before. The profile in the folder decides everything: databases of the running services
 * come first, then the start of the whole deployment, then the bucket init container, then
 * restarts of the given hosts. Compose output and progress lines go through the caller's callback.
 * A step that fails turns into a StartError and ends the sequence without rolling anything back.
 */
#include "core/bringup/service_set.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backup/database_wait.hpp"
#include "core/bringup/bringup.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/db_major.hpp"
#include "core/bringup/provision.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/compose.hpp"
#include "core/generate/compose_file.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

std::unexpected<StartError> compose_failure(std::string text) {
  return std::unexpected(StartError::compose(std::move(text)));
}

// Keeps the two kinds of step error apart: a refusal stays a refusal, and the other variant
// becomes a compose failure with the same text.
std::unexpected<StartError> from_step(const StepError& error) {
  if (std::holds_alternative<StepError::Refused>(error.value)) return std::unexpected(StartError::refused(error.message()));
  return compose_failure(error.message());
}

// The database of every running service, service by service.
std::vector<std::string> running_service_databases(const records::HubConfig& config) {
  return collect_database_names_of_services(config, enabled_service_names(config));
}

bool any_kept_service_has_buckets(const records::HubConfig& config) {
  for (const auto& name : services_enabled_or_retained(config)) {
    if (!hub_service_by_name(config, name).buckets.empty()) return true;
  }
  return false;
}

std::expected<void, StartError> make_databases(const std::filesystem::path& folder, const records::HubConfig& config,
                                               const std::vector<std::string>& databases,
                                               ProgressCallback<StartEvent> progress) {
  // The major version check comes before the database container is touched, so a mismatch is
  // refused while nothing has been started by this function.
  auto major = check_postgres_major(folder, config, "db", database_image(folder, config));
  if (auto* mismatch = std::get_if<PgMajorCheck::Mismatch>(&major.value)) {
    return std::unexpected(StartError::refused(std::move(mismatch->text)));
  }
  const auto lines = start_output_lines(progress);
  const ComposeArgs start_db{"compose", "up", "-d", "--remove-orphans", "db"};
  if (auto up = run_compose(start_db, folder, lines); !up) {
    return compose_failure(compose_failure_text(start_db, up.error()));
  }
  const auto wait_lines = forward_step_line(progress);
  // `up -d` returns once the container is started, which can be before Postgres accepts
  // connections, so provisioning has to wait for it here.
  if (auto ready = wait_for_database_step(folder, config, "database", wait_lines); !ready) {
    return compose_failure(ready.error().message());
  }
  const auto narrate = narrate_as_line(progress);
  for (const auto& name : databases) {
    if (auto made = provision_database(folder, config, name, narrate); !made) return from_step(made.error());
  }
  return {};
}

}  // namespace

std::expected<StartOutcome, StartError> apply_service_set_change(const std::filesystem::path& folder,
                                                                 std::span<const std::string> restart,
                                                                 ProgressCallback<StartEvent> progress,
                                                                 std::stop_token stop) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(StartError::refused(profile.error().message()));
  // Refers into `profile`, which therefore has to stay alive and unmoved until the end of the
  // function.
  const records::HubConfig& config = profile->config;

  if (const auto databases = running_service_databases(config); !databases.empty()) {
    if (auto made = make_databases(folder, config, databases, progress); !made) return std::unexpected(made.error());
  }

  auto outcome = start_deployment(folder, progress, true, std::move(stop));
  if (!outcome) return outcome;

  const auto lines = start_output_lines(progress);
  // A compose file without the init container (no running service has buckets) has none to run.
  if (any_kept_service_has_buckets(config) && compose_file_has_service(folder, config.minio.init_container_host)) {
    // `--force-recreate` replaces the container even when its compose definition is unchanged, so
    // its work is done afresh.
    const ComposeArgs run_init{"compose", "up", "-d", "--force-recreate", config.minio.init_container_host};
    if (auto init = run_compose(run_init, folder, lines); !init) {
      return compose_failure(compose_failure_text(run_init, init.error()));
    }
  }

  std::vector<std::string> defined;
  // Compose rejects a restart that names an undefined service, which would cost the other hosts
  // their restart too, so those names are filtered out first.
  for (const auto& host : restart) {
    if (compose_file_has_service(folder, host)) defined.push_back(host);
  }
  // This test matters: `compose restart` without any service name restarts every service of the
  // project.
  if (!defined.empty()) {
    progress(StartEvent{fmt::format("Restarting {} to read the rewritten configuration\u2026", fmt::join(defined, ", ")),
                        kStartMessage});
    ComposeArgs args{"compose", "restart"};
    args.insert(args.end(), defined.begin(), defined.end());
    if (auto restarted = run_compose(args, folder, lines); !restarted) {
      return compose_failure(compose_failure_text(args, restarted.error()));
    }
  }
  return outcome;
}

}  // namespace zimbrel::core
