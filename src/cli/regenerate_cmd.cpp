#include "cli/regenerate_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/confirm.hpp"
#include "cli/handlers.hpp"
#include "cli/moved_folder.hpp"
#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/catalogue_jobs.hpp"
#include "core/contracts/collect.hpp"
#include "core/contracts/describe.hpp"
#include "core/bringup/provision.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/state/credentials.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::cli {

std::vector<std::string> new_needs_lines(const core::NewNeeds& needs) {
  std::vector<std::string> lines;
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"database", &needs.databases}, {"bucket", &needs.buckets}, {"secret", &needs.secrets}};
  for (const auto& [word, names] : kinds) {
    if (!names->empty()) lines.push_back(fmt::format("new {}: {}", word, fmt::join(*names, ", ")));
  }
  return lines;
}

namespace {

constexpr std::string_view kCommand = "zimbrel hub regenerate";

// Writes the files from the profile and the recorded contracts, provisions what the blocks gained
// and renders the services' configs.
CommandResult write_and_render(const std::filesystem::path& folder, bool keep_previous,
                               const core::CoordinationTrust& trust, const core::DescribeImages& describe) {
  auto needs = core::regenerate_deployment_files(folder, keep_previous);
  if (!needs) return std::unexpected(ErrorChain::from(std::move(needs.error())));
  auto reloaded = core::load_profile(folder);
  if (!reloaded) return std::unexpected(ErrorChain::from(std::move(reloaded.error())));
  if (!needs->empty()) {
    for (const auto& line : new_needs_lines(*needs)) print_line(fmt::format("  {}", line));
    auto provisioned = core::provision_new_needs(folder, reloaded->config, *needs, print_dim_line);
    if (!provisioned) return std::unexpected(ErrorChain::from(std::move(provisioned.error())));
  }
  auto rendered = core::render_service_configs(folder, reloaded->config, trust, describe);
  if (!rendered) return std::unexpected(ErrorChain::from(std::move(rendered.error())));
  return {};
}

// Asks the images not asked yet, then writes and renders the hub's files.
CommandResult regenerate(const std::filesystem::path& folder, bool yes, const FolderAtStart& start) {
  auto profile = core::load_profile(folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  if (auto refusal = core::outdated_files_refusal(folder, profile->config)) {
    return std::unexpected(ErrorChain(std::move(*refusal)));
  }
  // The services' settings carry the hub's login: one that cannot be read refuses before anything.
  auto trust = core::load_coordination_trust(folder);
  if (!trust) return std::unexpected(ErrorChain(trust.error().render_refusal()));
  if (auto confirmed = confirm_or_refuse(
          yes,
          "Write this hub's generated files again (compose file, gateway, service configs)? Hand edits to them are "
          "lost; the current compose file is kept as the previous version.");
      !confirmed) {
    return std::unexpected(std::move(confirmed.error()));
  }
  core::DescribeContext context = core::hub_describe_context(folder);
  const core::DescribeImages describe = [&context](std::span<const std::string> images) {
    return core::describe_images(images, {}, context);
  };
  // What the images not asked yet say decides their blocks: it is learnt before anything is written.
  if (auto learnt = core::collect_service_contracts(folder, profile->config, describe); !learnt) {
    return std::unexpected(ErrorChain(learnt.error().message()));
  }
  // A contract learnt by a later step changes the blocks: the files are written again, once at most,
  // keeping the compose file the user had as the previous version.
  constexpr int most_writings = 2;
  for (int writing = 0; writing < most_writings; ++writing) {
    const core::DescribedServices written_from = core::described_services_in_lock(folder);
    if (auto written = write_and_render(folder, writing == 0, *trust, describe); !written) return written;
    if (core::described_services_in_lock(folder) == written_from) break;
  }
  // Whatever the buckets and the catalogue jobs answer, the files are written.
  if (auto written = core::load_profile(folder)) {
    (void)core::provision_buckets_and_catalogue(folder, written->config, describe, print_dim_line);
  }
  // The steps above that may fail without ending the command wrote nothing after a move.
  if (auto moved = start.moved(kCommand)) return std::unexpected(std::move(*moved));
  print_ok_line("The hub's files are what this Zimbrel generates.");
  print_line("Nothing running has changed yet: `zimbrel restart` makes the hub read them.");
  return validate_compose_file(folder);
}

}  // namespace

CommandResult run_hub_regenerate(ConfirmArgs args) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The one answer to a folder that the evidence leaves undecided: this folder is the hub.
  const bool claimed = claims_undecided_hub(*folder, args.yes);
  auto hub_hold = hold_hub_for(*folder, kCommand, HubUse::regenerates, nullptr, claimed);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  const FolderAtStart start(*folder, *hub_hold);
  auto regenerated = regenerate(*folder, args.yes, start);
  // A folder moved meanwhile took the writes made before the move; none was made after it.
  if (auto moved = start.moved(kCommand); moved && !regenerated) return std::unexpected(std::move(*moved));
  return regenerated;
}

}  // namespace zimbrel::cli
