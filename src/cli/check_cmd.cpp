/*
 * Reports whether the services of a hub answer on its addresses. `run_check` loads the profile,
 * has the core check the gateways, and prints the resulting rows either as JSON or as the lines
 * from `host_check_lines`. The same rows then decide whether the command fails.
 */
#include "cli/check_cmd.hpp"

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/restore_warning.hpp"
#include "cli/ui.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::cli {

// Credentials are tested first: a mesh-only hub that was never authorized has to hear that, and
// not the advice to start it.
std::string_view no_address_text(bool has_credentials, const records::HubConfig& config) {
  if (!has_credentials) return "This hub advertises no address yet \u2014 authorize it first.";
  if (config.mesh && config.mesh->enabled && config.mesh->mesh_only)
    return "This hub is reached over the mesh alone, and the sidecar is not running to say its name \u2014 start "
           "the hub, then check again.";
  return "This hub advertises no address this machine could name.";
}

std::vector<std::string> host_check_lines(std::span<const core::HostCheckRow> rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    const std::string heading = fmt::format("{}:{} ({})", row.host, row.port, row.kind);
    if (!row.reachable) {
      const std::string why = row.detail.value_or(std::string(core::kNotReachableText));
      lines.push_back("  " + paint(kDim, fmt::format("{} \u2014 {}", heading, why)));
      continue;
    }
    lines.push_back("  " + paint(kBold, heading));
    for (const auto& service : row.services) {
      const std::string mark = service.healthy ? paint(kGreen, "\u2713") : paint(kRed, "\u2717");
      // A detail wins over the status number, so a status of 200 is shown as "200" only when there
      // is no detail. With neither, the line ends after the service name.
      std::string said;
      if (service.detail) {
        said = *service.detail;
      } else if (service.status) {
        said = std::to_string(*service.status);
      }
      lines.push_back(fmt::format("  {} {} {}", mark, service.service, said));
    }
  }
  return lines;
}

CommandResult run_check(Target target, bool json) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  warn_if_restore_cut_short(*folder);

  // This note belongs to the text report alone, while the warning about a restore above is given
  // in both modes.
  if (!json) note_when_project_is_anothers(*folder);
  const auto rows = core::check_gateways(*folder, profile->config);
  if (json) {
    // A failed print ends the command with its own error, ahead of the verdict on the addresses.
    if (auto printed = print_json(core::write_host_checks_json(rows)); !printed) return printed;
  } else {
    print_line();
    if (rows.empty()) {
      // The credentials are read only when there are no rows, since they serve just to pick the
      // sentence.
      const bool authorized = core::load_hub_credentials(*folder).has_value();
      print_line(fmt::format("  {}", no_address_text(authorized, profile->config)));
    }
    for (const auto& line : host_check_lines(rows)) print_line(line);
    print_line();
  }
  // Judged after the report in both modes, so a script gets the full JSON and a failing command
  // together.
  if (core::any_address_failing(rows))
    return std::unexpected(ErrorChain(std::string(kSomeServicesDoNotAnswerText)));
  return {};
}

}  // namespace zimbrel::cli
