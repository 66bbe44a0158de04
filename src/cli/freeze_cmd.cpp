/*
 * Marks services of a hub as frozen or releases them. Both commands follow the same order: resolve
 * the hub, hold it, let the core make the change, then print JSON or text. The hold is a local
 * variable, so it lasts until the function returns and also covers what is read for the output.
 */
#include "cli/freeze_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/generate/freeze.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::cli {

CommandResult run_freeze(FreezeArgs args, bool json) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel freeze", HubUse::keeps);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto frozen = core::freeze_services(*folder, args.services);
  if (!frozen) return std::unexpected(ErrorChain(frozen.error().message()));
  // JSON output reads the frozen services back from the folder, while the text below names only
  // what this call answered.
  if (json) return print_json(records::write_frozen_map_json(core::frozen_services(*folder)));
  print_line();
  // An empty answer is a success: there was nothing left to freeze.
  if (frozen->empty()) {
    print_ok_line("Already frozen.");
  } else {
    print_ok_line(fmt::format("Frozen: {}.", fmt::join(*frozen, ", ")));
  }
  print_line("  " + paint(kDim,
                          "Nothing was changed or restarted: a hub runs exact builds anyway, and now `zimbrel update` "
                          "leaves these alone until `zimbrel unfreeze`."));
  print_line();
  return {};
}

CommandResult run_unfreeze(FreezeArgs args, bool json) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel unfreeze", HubUse::keeps);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto released = core::unfreeze_services(*folder, args.services);
  if (!released) return std::unexpected(ErrorChain(released.error().message()));
  // Here the JSON is the list of services this call released, not the map that run_freeze prints.
  if (json) return print_json(nlohmann::ordered_json(*released));
  print_line();
  print_ok_line(fmt::format("Released: {}.", fmt::join(*released, ", ")));
  print_line("  " + paint(kDim, "Nothing was fetched or restarted. `zimbrel update` moves them when you want."));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
