// `zimbrel checkout`: the branches each source checkout of a dev hub offers, or every checkout (or
// one) switched to a branch.
#include "cli/checkout.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/engine/git.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

// The separator goes only between items: "api" and "web" with ", " give "api, web", one item
// stands alone, and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

// Answers copies, and an empty list when nothing matches, which `run_checkout` turns into a
// refusal.
std::vector<core::CheckoutStatus> entries_named(const std::vector<core::CheckoutStatus>& checkouts,
                                                std::string_view name) {
  std::vector<core::CheckoutStatus> named;
  for (const auto& checkout : checkouts)
    if (checkout.service == name) named.push_back(checkout);
  return named;
}

// A slash alone proves nothing, since "feature/login" is an ordinary branch name, so the path must
// also exist, seen from the current folder when it is relative. A name without a slash passes even
// if such a folder exists. The `error_code` form keeps a failed lookup from throwing; it counts as
// not existing.
bool branch_looks_like_folder(std::string_view branch) {
  if (branch == "." || branch == "..") return true;
  if (branch.find('/') == std::string_view::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(std::string(branch)), ec);
}

// The order sets what is told: a problem hides the rest, and a detached checkout with uncommitted
// changes says just "detached HEAD".
std::string checkout_state_line(const core::CheckoutStatus& checkout) {
  if (checkout.problem) return *checkout.problem;
  if (!checkout.branch) return "detached HEAD";
  return *checkout.branch + (checkout.dirty ? " (uncommitted changes)" : "");
}

CommandResult run_checkout(CheckoutArgs args) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(folder.error());
  // Held until the function returns, for the listing as well as for the switching.
  auto hub_hold = hold_hub_for(*folder, "zimbrel checkout");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(error_from_profile_error(std::move(profile.error())));
  const auto checkouts = core::hub_checkouts(*folder, profile->config);
  if (checkouts.empty())
    return std::unexpected(ErrorChain(
        "this deployment runs published images, so there is nothing to check out. A dev hub is created with "
        "`zimbrel hub create --dev`."));

  // A text of nothing but spaces becomes empty here and so asks for the listing, just like no
  // branch at all.
  const std::string branch = args.branch ? std::string(platform::trim_ascii(*args.branch)) : std::string();
  if (!branch.empty() && branch_looks_like_folder(branch))
    return std::unexpected(
        ErrorChain(fmt::format("`{}` looks like a folder. Name the deployment with `--in {}`.", branch, branch)));

  if (branch.empty()) {
    print_line();
    for (const auto& checkout : checkouts) {
      print_line("  " + paint(kBold, checkout.service));
      print_line("    " + paint(kDim, checkout_state_line(checkout)));
      // A checkout with a problem is listed with that problem only; its branches are not asked
      // for.
      if (checkout.problem) continue;
      // If the branches cannot be read, the reason is printed in their place and the listing goes
      // on, still ending in success.
      auto branches = core::checkout_state(checkout.folder);
      print_line("    " + paint(kDim, branches ? joined(*branches, "  ") : branches.error()));
    }
    print_line();
    return {};
  }

  // `checkouts` is known to hold something here, so `selected` can be empty only when a service
  // was named. That is what makes reading `*args.service` in the refusal valid.
  const auto selected = args.service ? entries_named(checkouts, *args.service) : checkouts;
  if (selected.empty())
    return std::unexpected(ErrorChain(fmt::format("this deployment has no checkout for `{}`", *args.service)));
  print_line();
  std::vector<std::string> moved;
  std::vector<std::string> refused;
  // A refusal does not stop the loop, and checkouts already switched are not put back. The two
  // lists remember who moved, so the ending can tell a split hub from an untouched one.
  for (const auto& checkout : selected) {
    auto switched = core::switch_checkout_branch(checkout.service, checkout.folder, branch);
    if (switched) {
      moved.push_back(checkout.service);
      print_ok_line(fmt::format("{} is on {}", checkout.service, branch));
    } else {
      refused.push_back(checkout.service);
      print_warn_line(fmt::format("{}: {}", checkout.service, switched.error().message()));
    }
  }
  print_line();
  // If "api" moved and "web" refused, the error names both and calls the hub split; if both
  // refused, it says nothing moved. Either way the command fails, and the hint below appears only
  // when no checkout refused.
  if (!refused.empty()) {
    if (!moved.empty())
      return std::unexpected(ErrorChain(fmt::format(
          "this hub is now split: {} moved to {}, {} did not. Fix the ones that refused, or put the others back with "
          "`--service`.",
          joined(moved, ", "), branch, joined(refused, ", "))));
    return std::unexpected(ErrorChain(fmt::format("nothing moved; {} was left where it was", joined(refused, ", "))));
  }
  print_line("  " + paint(kDim, "Recreate the stack with `zimbrel up` for the containers to run this branch."));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
