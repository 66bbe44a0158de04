/*
 * Authorizes an existing hub with the coordination server again. `run_authorize` finds the folder,
 * takes a hold on the hub, loads its profile and credentials, and lets `choose_authorization`
 * settle the identifier and the hosts. The choice is shown as a table and, on a terminal,
 * confirmed before the request is built and sent, so a refused choice or a declined question sends
 * nothing. The choosing and the table rows are separate from the sending, and the address scan is
 * passed in as a function.
 */
#include "cli/authorize_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/program.hpp"
#include "cli/signals.hpp"
#include "cli/create_narration.hpp"
#include "cli/handlers.hpp"
#include "cli/new_deployment_folder.hpp"
#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "core/create/authorize_hub.hpp"
#include "core/state/credentials.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

// The identifier is settled first, so even a mesh-only hub needs one from the flag or the
// credentials. The scan runs only when `--reach` is what decides the hosts.
std::expected<AuthorizeChoice, platform::ErrorChain> choose_authorization(
    const AuthorizeArgs& args, const records::HubConfig& config,
    const std::optional<records::HubCredentials>& credentials, const ReachScan& scan) {
  AuthorizeChoice choice;
  if (args.identifier) {
    choice.identifier = *args.identifier;
  } else if (credentials) {
    choice.identifier = credentials->identifier;
  } else {
    return std::unexpected(platform::ErrorChain(
        "this hub has never been authorized, so there is no identifier to reuse \u2014 pass --identifier"));
  }
  // All three conditions must hold: a config with `mesh_only` set but `enabled` false is treated
  // as an ordinary hub and has to come up with hosts.
  choice.mesh_only = config.mesh && config.mesh->enabled && config.mesh->mesh_only;
  if (choice.mesh_only) {
    // Flags that cannot apply are recorded for the caller to warn about, not refused. Returning
    // here also spares a mesh-only hub the refusal below for having no recorded hosts.
    choice.flags_ignored = !args.hosts.empty() || args.reach.has_value();
    return choice;
  }
  // Hosts listed with `--host` win over `--reach`; with both given, no scan is made.
  if (!args.hosts.empty()) {
    choice.hosts = core::advertised_hosts_from_texts(args.hosts);
  } else if (args.reach) {
    // The cast goes by number, so this `Reach` and `core::Reach` must list the same meanings in
    // the same order. `ThisNetwork` is 1 here and becomes whatever the core counts as 1; the
    // compiler does not notice if one of them is reordered.
    auto scanned = scan(static_cast<core::Reach>(static_cast<int>(*args.reach)));
    if (!scanned) return std::unexpected(platform::ErrorChain(std::move(scanned.error())));
    choice.hosts = std::move(*scanned);
    // An empty scan is refused and does not fall back on the recorded hosts, because the user
    // asked for a particular reach.
    if (choice.hosts.empty()) {
      return std::unexpected(
          platform::ErrorChain("nothing on this machine matches --reach \u2014 widen it, or pass --host"));
    }
  } else if (credentials && !credentials->advertised_hosts.empty()) {
    choice.hosts = credentials->advertised_hosts;
  } else {
    return std::unexpected(platform::ErrorChain(
        "this hub does not record what it advertises, so there is nothing to reuse \u2014 pass --host, or --reach to "
        "scan this machine"));
  }
  return choice;
}

// `Auto` leaves the switch for the last return, which also gives a value outside the enumerators a
// defined answer.
core::MeshKeyRequest mesh_key_request(const AuthorizeArgs& args) {
  switch (args.effective_mesh_key_mode()) {
    case MeshKeyMode::Fresh:
      return core::MeshKeyRequest::Fresh;
    case MeshKeyMode::Never:
      return core::MeshKeyRequest::Never;
    case MeshKeyMode::Auto:
      break;
  }
  return core::MeshKeyRequest::Auto;
}

// Shows only the host part of each address, so hosts `a` and `b` read "a, b". `mesh_key_requested`
// is the answer already worked out from the mode and the config, not the mode itself.
std::vector<Row> authorize_summary_rows(const std::filesystem::path& folder, const std::string& server,
                                        const AuthorizeChoice& choice, bool mesh_key_requested) {
  std::vector<std::string> hosts;
  for (const auto& host : choice.hosts) hosts.push_back(host.host);
  return {
      {"folder", folder.string()},
      {"coordination", server},
      {"identifier", choice.identifier},
      {"advertised", choice.mesh_only ? std::string("the mesh only \u2014 no ports opened here")
                                      : fmt::format("{}", fmt::join(hosts, ", "))},
      {"mesh key", mesh_key_requested ? "requested" : "not requested"},
  };
}

CommandResult run_authorize(std::unique_ptr<AuthorizeArgs> args) {
  auto folder = resolve_hub_target(args->target.target, args->target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Taken before the profile and credentials are read and kept in scope until the function
  // returns, so the choice and the authorization both happen under the same hold.
  auto hub_hold = hold_hub_for(*folder, "zimbrel authorize");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(error_from_profile_error(std::move(profile.error())));
  const records::HubConfig& config = profile->config;
  // Missing credentials are not an error at this point: `--identifier` together with `--host` or
  // `--reach` can replace them.
  const std::optional<records::HubCredentials> credentials = core::load_hub_credentials(*folder);

  const ReachScan scan = [](core::Reach reach) { return core::hosts_for_reach(reach); };
  auto choice = choose_authorization(*args, config, credentials, scan);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->flags_ignored) {
    print_warn_line("This hub is mesh-only: it publishes no port, so --host and --reach are ignored.");
  }

  const core::MeshKeyRequest mesh_key = mesh_key_request(*args);
  print_create_heading("Authorizing a hub");
  print_table(authorize_summary_rows(*folder, config.coord_server, *choice, core::requests_mesh_key(mesh_key, config)));
  print_line();

  // With `--yes`, or without a terminal, the request goes out unasked. When the question is asked,
  // no answer counts as a no, and leaving this way is a success.
  if (!args->yes && is_interactive()) {
    const auto answer = platform::ask_yes_no("Send this to the coordination server?", true);
    if (!answer || !*answer) {
      print_line();
      print_line("  Left alone.");
      print_line();
      return {};
    }
  }

  core::AuthorizeRequest request;
  request.folder = *folder;
  request.server = config.coord_server;
  request.identifier = choice->identifier;
  request.description = args->description;
  // The hosts are moved out, so `choice->hosts` must not be read below this line; the table above
  // has already used them.
  request.hosts = std::move(choice->hosts);
  request.mesh_key = mesh_key;

  // The watcher starts only after the question, so until then this command leaves the effect of
  // Ctrl-C as it was.
  CancelToken cancel;
  watch_ctrl_c(cancel);
  const auto progress = print_creation_event(browser_may_open(args->no_open));
  auto authorized = core::authorize_hub(request, progress, cancel);
  if (!authorized) return std::unexpected(ErrorChain::from(std::move(authorized.error())));

  print_line();
  print_ok_line(
      fmt::format("Authorized as {} at {}.", authorized->credentials.identifier, authorized->credentials.server));
  print_mesh_key_outcome(authorized->mesh_key_asked, authorized->mesh_key_granted, authorized->reports_health, false);
  print_line("  " +
             paint(kDim, "The service configs were regenerated \u2014 `zimbrel up` restarts the stack against them."));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
