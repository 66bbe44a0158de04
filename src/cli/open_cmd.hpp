#pragma once

// `open`: a hub's address, or one of its services' addresses, on standard output and in the browser.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/config/status_docs.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::cli {

// The hub's gateway address without a service; else the address of the first service whose name
// or host is exactly `service`, or the refusal that lists the names it runs.
std::expected<std::string, platform::ErrorChain> address_to_open(const core::HubStatus& status,
                                                                 const std::optional<std::string>& service);

// Prints the address and, unless `print_only`, hands it to the browser.
std::expected<void, platform::ErrorChain> run_open(const std::optional<std::string>& positional,
                                                   const std::optional<std::string>& in,
                                                   const std::optional<std::string>& service, bool print_only);

}  // namespace zimbrel::cli
