// Hubs of stand-in services for end-to-end tests: the profile of a hub whose gateway publishes a
// loopback port, and the steps that bring it up from its generated files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {

// A loopback port nothing listens on right now.
int free_port();

// One service block of the profile; its health path is "health", as the stand-ins answer.
std::string service_block(const std::string& name, const std::string& image, bool enabled);

// A hub whose gateway publishes `port` over plain http, with its database and cache, on the named
// network, running the `enabled` services (name and image, in that order). The other services of
// the default set are there, switched off. The object storage runs only when asked.
std::string hub_profile(int port, const std::string& network,
                        const std::vector<std::pair<std::string, std::string>>& enabled = {{"pimsel", "yormund/pimsel:8"}},
                        bool object_storage = false);

// `hub regenerate` twice (the first run asks the images what they are, the second writes the
// commands they gave), then `up`; what failed, or none.
std::optional<std::string> regenerate_and_start(const Sandbox& box, const std::filesystem::path& hub);

}  // namespace zimbrel::e2e
