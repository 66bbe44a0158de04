/*
 * Works out the address of a hub or of one of its services, prints it and, unless only printing
 * was asked for, opens it in the browser. The command's arguments are unpacked into the longer
 * run_open, which resolves the folder, summarizes the deployment and leaves the choice of address
 * to address_to_open.
 */
#include "cli/open_cmd.hpp"

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/summary.hpp"

namespace zimbrel::cli {

std::expected<std::string, platform::ErrorChain> address_to_open(const core::HubStatus& status,
                                                                 const std::optional<std::string>& service) {
  // Without a service the answer is the hub's gateway.
  if (!service) return status.gateway_url;
  std::string names;
  for (const core::ServiceStatusRow& row : status.services) {
    // A service is found by its id or its host, and the first match wins. The ids passed on the
    // way are gathered for the refusal, which is reached only after every row was seen and so
    // lists them all.
    if (row.id == *service || row.host == *service) return row.url;
    if (!names.empty()) names += ", ";
    names += row.id;
  }
  return std::unexpected(
      platform::ErrorChain(fmt::format("this hub runs no service called `{}` \u2014 it runs {}", *service, names)));
}

std::expected<void, platform::ErrorChain> run_open(const std::optional<std::string>& positional,
                                                   const std::optional<std::string>& in,
                                                   const std::optional<std::string>& service, bool print_only) {
  auto folder = resolve_hub_target(positional, in);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto status = core::summarize_deployment(*folder);
  if (!status) return std::unexpected(platform::ErrorChain::from(std::move(status.error())));
  auto address = address_to_open(*status, service);
  if (!address) return std::unexpected(std::move(address.error()));
  // Printed before the browser is tried, so the address is there to copy either way; if printing
  // fails, no browser is opened.
  if (auto printed = print_stdout_line(*address); !printed) return printed;
  if (!print_only) open_in_browser(*address);
  return {};
}

CommandResult run_open(OpenArgs args) {
  return run_open(args.target.target, args.target.in_deployment, args.service, args.print);
}

}  // namespace zimbrel::cli
