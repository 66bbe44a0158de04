/*
 * Turns a hub's configuration into the rows that are listed, and brings the stack to the services
 * the profile names. Both commands find the hub folder first and then load its profile. Listing
 * only reads and takes no hold, while applying takes the hold before it loads the profile and
 * keeps it until it returns. The small functions between them shape requests and plans for the
 * command that changes the set.
 */
#include "cli/hub_services_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/rows.hpp"
#include "cli/target.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/service_set.hpp"
#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::cli {

namespace {

std::string joined_names(const std::vector<ServiceName>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

CommandResult fail(std::string message) { return std::unexpected(ErrorChain(std::move(message))); }

}  // namespace

// The rows are built with empty states first; then their names go to service_state_words() in the
// same order, and its answers are put back by index. Reordering or filtering one of these lists
// alone would give a row the state of another.
std::vector<records::ServiceListRow> hub_service_list(const records::HubConfig& config) {
  std::vector<records::ServiceListRow> rows;
  std::vector<ServiceSelection> selection;
  for (const auto& entry : core::service_catalogue()) {
    rows.push_back({entry.title, entry.name, {}, entry.experimental});
  }
  for (const auto& name : core::service_entries(config)) {
    // Services in the catalogue already have a row from the loop above, so skipping them prevents
    // a second one. The rest have no catalogue title, so their name serves as both.
    if (core::catalogue_entry(name) == nullptr) rows.push_back({name.str(), name.str(), {}, false});
  }
  for (const auto& row : rows) selection.push_back({row.name, true});
  std::vector<std::string> running;
  for (const auto& name : core::enabled_service_names(config)) running.push_back(name.str());
  const auto states = service_state_words(selection, running, config);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].state = states[i].state;
  return rows;
}

std::vector<Row> change_summary_rows(const core::ServicePlan& plan) {
  std::vector<Row> rows;
  if (!plan.to_add.empty()) rows.emplace_back("adding", joined_names(plan.to_add));
  if (!plan.to_remove.empty()) rows.emplace_back("removing", joined_names(plan.to_remove));
  if (!plan.unchanged.empty()) rows.emplace_back("already so", joined_names(plan.unchanged));
  rows.emplace_back("afterwards", joined_names(plan.after));
  return rows;
}

// A missing list counts as empty. A name in both lists comes out twice, so a caller that must not
// repeat one checks beforehand.
std::vector<ServiceName> chain_pair_lists(const std::optional<std::vector<ServiceName>>& first,
                                          const std::optional<std::vector<ServiceName>>& second) {
  std::vector<ServiceName> out;
  if (first) out.insert(out.end(), first->begin(), first->end());
  if (second) out.insert(out.end(), second->begin(), second->end());
  return out;
}

// Only the side that `remove` picks is filled and the other stays empty; the images are copied
// either way.
core::ServiceChange service_change_of(const ServiceChangeRequest& request) {
  core::ServiceChange change;
  (request.remove ? change.remove : change.add) = request.services;
  change.images = request.images;
  return change;
}

CommandResult run_hub_services_list(Target target, bool json) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  const auto rows = hub_service_list(profile->config);
  // JSON output ends here, so the table and the hint below do not mix with the document.
  if (json) return print_json(records::write_service_list_json(rows));

  std::vector<ServiceListEntry> entries;
  for (const auto& row : rows) entries.push_back({row.name, row.state, row.experimental});
  print_line();
  print_table(service_list_rows(entries));
  print_line();
  print_line("  " + paint(kDim, "Change them with `zimbrel hub services add|remove <ids\u2026>`; add any other service by "
                                "its image, with `add --image IMAGE`."));
  print_line();
  return {};
}

CommandResult run_hub_services_apply(Target target, bool) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel hub services apply");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  print_line();
  print_line(fmt::format("  Bringing {} to its services\u2026", paint(kBold, folder->string())));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  // The list comes from the profile alone, since there is no change at hand to narrow it.
  const auto containers = core::hub_service_container_hosts(profile->config);
  auto applied = core::apply_service_set_change(*folder, containers, print_start_line);
  if (!applied) return fail(applied.error().message());
  print_line();
  // Notices are warnings, not failures: the command still prints "Done." and answers success.
  for (const auto& notice : applied->notices) print_warn_line(notice);
  print_ok_line("Done.");
  print_line();
  return {};
}

}  // namespace zimbrel::cli
