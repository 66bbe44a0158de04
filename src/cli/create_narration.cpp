/*
 * Turns a hub's creation into lines for the user: first a table of the answers, then one message
 * per event, and at the end what became of the mesh key and the health reporter. The functions
 * keep no state between calls, so the caller has to remember whether a key was asked for and
 * granted. The waiting line is drawn as a progress line and must be closed by the acceptance event
 * before ordinary lines follow.
 */
#include "cli/create_narration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

#include "cli/ui.hpp"

namespace zimbrel::cli {
namespace {

void print_dim(std::string_view text) { print_line("  " + paint(kDim, text)); }

}  // namespace

// Rows appear in the order they are added, so the optional template row falls between mesh and
// services. The server is trimmed for the comparison with "local" but shown as it was given.
void print_create_answers(const HubCreateRequest& request, const std::optional<std::string>& template_name) {
  std::vector<Row> rows{
      {"folder", request.folder},
      {"storage", request.storage_in_folder ? "bind mounts in the folder (slow on Docker Desktop)" : "Docker volumes (fast)"},
      {"coordination",
       platform::trim_unicode(request.server) == "local" ? std::string("its own, in this stack") : request.server},
      {"identifier", request.identifier},
  };
  switch (request.mesh) {
    case core::MeshChoice::None: rows.emplace_back("mesh", "none"); break;
    case core::MeshChoice::Coordination: rows.emplace_back("mesh", "asks the coordination server for a key"); break;
    case core::MeshChoice::Manual: rows.emplace_back("mesh", "joins with the key you supplied"); break;
  }
  if (template_name) rows.emplace_back("template", *template_name);
  // A request without a service list gives an empty cell rather than an error.
  rows.emplace_back("services", fmt::format("{}", fmt::join(request.services.value_or(std::vector<std::string>{}), ", ")));
  if (request.mesh_only) {
    rows.emplace_back("advertised", "the mesh only — no ports opened here");
  } else {
    std::vector<std::string> hosts;
    for (const auto& host : request.hosts) hosts.push_back(host.host);
    rows.emplace_back("advertised", fmt::format("{}", fmt::join(hosts, ", ")));
  }
  print_table(rows);
  print_line();
  if (request.mesh_only) {
    print_warn_line(
        "Mesh-only: every request goes through the mesh. Clients and apps on this network that are not on the mesh "
        "cannot reach the hub, and relayed tailnet traffic is slower than a direct connection.");
    print_line();
  }
}

// Fractions of a second are cut off and the seconds padded to two digits: 125.9 becomes 125, shown
// as 2m05s.
std::string acceptance_wait_text(std::chrono::duration<double> remaining) {
  const double seconds = remaining.count();
  // A negative or unreadable time left shows as none; a time beyond any real grant is capped.
  constexpr double kMost = 1e15;
  // The tests come before the cast because converting a NaN, a negative or a too large double to
  // an unsigned integer is undefined. Infinity is not finite either, so it shows as 0m00s; the cap
  // applies to finite values and fits well within 64 bits.
  const std::uint64_t whole =
      !std::isfinite(seconds) || seconds <= 0 ? 0 : static_cast<std::uint64_t>(std::min(seconds, kMost));
  return fmt::format("Waiting for it to be accepted\u2026 {}m{:02}s left", whole / 60, whole % 60);
}

// Picks the branch at compile time from the event's type. std::decay_t is needed because the moved
// event reaches the lambda as an rvalue reference, which would match none of the plain types.
void print_create_progress(CreationEvent event, bool may_open) {
  namespace e = core::creation;
  std::visit(
      [may_open](auto&& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, e::CheckingEngine>) {
          print_line("  Checking Docker\u2026");
        } else if constexpr (std::is_same_v<E, e::BuildingProfile>) {
          print_line("  Building the profile\u2026");
        } else if constexpr (std::is_same_v<E, e::AwaitingAcceptance>) {
          print_line();
          print_line("  Somebody with an account has to accept this hub:");
          print_line();
          // Address and code go through printable_text before they reach the terminal, since they
          // are values carried by the event and not wording of this program.
          print_line("      " + paint(kBold, platform::printable_text(ev.verification_uri)));
          print_line("      code  " + paint(kBold, platform::printable_text(ev.user_code)));
          print_line();
          if (may_open) open_in_browser(ev.verification_uri);
        } else if constexpr (std::is_same_v<E, e::Waiting>) {
          print_progress_line(paint(kDim, acceptance_wait_text(ev.remaining)));
        } else if constexpr (std::is_same_v<E, e::Accepted>) {
          // Closes the rewriting wait line first, so that "Accepted." starts on a line of its own.
          end_progress_line();
          print_ok_line("Accepted.");
        } else if constexpr (std::is_same_v<E, e::Wrote>) {
          print_dim("wrote " + ev.path);
        } else if constexpr (std::is_same_v<E, e::CheckingOut>) {
          print_dim(ev.revision ? fmt::format("checking {} out at {}\u2026", ev.service, *ev.revision)
                                : fmt::format("checking {} out\u2026", ev.service));
        } else if constexpr (std::is_same_v<E, e::StartingStack>) {
          print_line("  Starting the stack\u2026");
        } else if constexpr (std::is_same_v<E, e::Note>) {
          print_dim(ev.text);
        } else {
          // Makes the chain complete: a new event type without a branch above stops the build here
          // instead of being passed over in silence.
          static_assert(std::is_same_v<E, e::Finished>);
        }
      },
      std::move(event));
}

// The key is mentioned only if one was asked for, and a refused key takes precedence over
// `joining`. The reporter line is independent of both and can appear alone.
void print_mesh_key_outcome(bool asked, bool granted, bool reporter, bool joining) {
  if (asked) {
    if (!granted) {
      print_warn_line("A mesh key was asked for, but the coordination server did not grant one.");
    } else if (joining) {
      print_dim(
          "A mesh key was granted: the hub is joining the mesh, and the coordination server advertises its tailnet "
          "address once it has.");
    } else {
      print_warn_line(
          "A mesh key was granted. It is single-use and expires 15 minutes after it was issued \u2014 run `zimbrel up` "
          "before then, or `zimbrel authorize --mesh-key fresh` for a new one.");
    }
  }
  if (reporter) print_dim("The hub reports its own health to the coordination server while it runs.");
}

}  // namespace zimbrel::cli
