/*
 * Collects what is known of one service, masks the deployment's own values in its log, and prints
 * an issue report, followed by closing notes and the address of a new-issue page. The profile, the
 * container state and the log are each gathered apart, and a failure in one leaves its part empty
 * or explained while the report still goes out. Log text and log error both pass through the same
 * masking before they reach the report body. The command fails only when the target cannot be
 * resolved or the report cannot be printed.
 */
#include "cli/report_cmd.hpp"

#include <vector>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_probe.hpp"
#include "core/report/issue_report.hpp"
#include "core/state/profile.hpp"
#include "core/engine/remedy.hpp"
#include "core/report/report_mask.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

struct ProfileFacts {
  std::optional<std::string> repository;
  std::optional<std::string> image;
};

// What the hub's profile says of the enabled service whose container host is `service`.
ProfileFacts profile_facts(const fs::path& folder, std::string_view service) {
  // An unreadable profile, a host that matches no service and a disabled service all give empty
  // facts.
  auto profile = core::load_profile(folder);
  if (!profile) return {};
  const auto name = core::service_name_by_host(profile->config, service);
  if (!name) return {};
  const auto& block = core::hub_service_by_name(profile->config, *name);
  if (!block.enabled) return {};
  ProfileFacts facts;
  if (auto repository = core::service_source_repository(block)) facts.repository = without_trailing_slashes(*repository);
  facts.image = block.image;
  return facts;
}

// None means either that the containers could not be listed or that none carries this service.
// With several containers of one service, the first listed gives the state.
std::optional<std::string> container_state(const fs::path& folder, std::string_view service) {
  auto containers = core::list_deployment_containers(folder);
  if (!containers) return std::nullopt;
  for (const auto& container : *containers)
    if (container.service && *container.service == service) return container.state;
  return std::nullopt;
}

}  // namespace

core::ComposeArgs report_log_args(const std::string& service) {
  core::ComposeArgs args = core::compose_logs_default_args(service, static_cast<std::uint32_t>(core::kReportLogLines));
  // `--ansi` is an option of `compose` itself, so it goes right after the first argument and
  // before `logs`; behind `logs` it would be read as that subcommand's option.
  args.insert(args.begin() + 1, {"--ansi", "never"});
  return args;
}

// On failure the text is empty and the error is set, with whatever the command had already written
// to its output dropped.
ServiceLog read_service_log(const fs::path& folder, const std::string& service) {
  platform::Command command = core::new_engine_command();
  command.args = report_log_args(service);
  core::in_deployment_folder(command, folder);
  command.in = platform::Stdio::null;
  auto output = core::run_engine_bounded(std::move(command));
  if (!output) return {"", output.error()};
  // The error is set even when the engine wrote nothing to its error stream, so callers test
  // whether it is there and not whether it has words.
  if (!output->status.success())
    return {"", std::string(platform::trim_unicode(platform::utf8_lossy(output->err)))};
  // Colour codes go before the caller masks the text, so none can stand in the middle of a value
  // to be found.
  return {core::strip_ansi(output->out), std::nullopt};
}

// "a/b//" gives "a/b", and an address of slashes alone gives an empty string.
std::string without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

CommandResult run_report(ReportArgs args) {
  auto resolved = resolve_target(std::nullopt, args.in_deployment);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const fs::path& folder = resolved->folder;
  const std::string& service = args.service;

  const ProfileFacts facts = profile_facts(folder, service);
  const std::optional<std::string> state = container_state(folder, service);
  const ServiceLog log = read_service_log(folder, service);
  const std::vector<core::RedactionValue> values = core::gather_redaction_values(folder);
  const core::RedactedText masked = core::redact_text(log.text, values);
  // The engine's complaint lands in the report too, so it is masked like the log.
  std::optional<std::string> log_error;
  // Counts both texts: 3 replacements in the log and 1 in the error make 4.
  std::size_t replaced = masked.replaced;
  if (log.error) {
    core::RedactedText error = core::redact_text(*log.error, values);
    log_error = std::move(error.text);
    replaced += error.replaced;
  }
  const core::EngineReport engine = core::probe_engine();

  const std::string title = service + ": ";
  const std::string table = core::report_environment_table(ZIMBREL_VERSION, service, facts.image, state, engine);
  const std::string body = core::report_body(table, masked.text, log_error, service);

  // The report comes first: if it cannot be written, no notes follow and no browser is opened.
  if (auto printed = print_stdout_line(body); !printed) return printed;
  print_line();
  if (replaced > 0)
    print_ok_line(fmt::format("{} secret value(s) were replaced with `[redacted: \u2026]`.", replaced));
  else
    print_line("  " + paint(kDim, "No values matching this deployment's own configuration were found in the log."));
  if (log_error) print_warn_line("The log could not be read: " + *log_error);
  if (!facts.repository) {
    print_line("  " +
               paint(kDim, "The profile names no repository for this service, so there is no issue page to open."));
  } else {
    // The address is built from the title and the table alone, so the log never becomes part of
    // it.
    const std::string address = core::new_issue_url(*facts.repository, title, table);
    if (args.open) {
      print_line("  Opening " + paint(kDim, address));
      open_in_browser(address);
    } else {
      print_line("  " + paint(kDim, "File it at " + address));
    }
    print_line("  " + paint(kDim, "The page holds all but the log: paste there the Logs section of the report "
                                  "printed on standard output."));
  }
  print_line();
  return {};
}

}  // namespace zimbrel::cli
