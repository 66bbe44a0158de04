#pragma once

// Which containers must restart after a hub's configuration files were rewritten: snapshots of the
// `configs` folder, the names that changed between two, and the container hosts those names concern.

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "records/hub_config.hpp"

namespace zimbrel::core {

// File name -> content of every text file in <folder>/configs; empty when the folder cannot be listed.
using ConfigSnapshot = std::map<std::string, std::string>;

ConfigSnapshot list_config_files(const std::filesystem::path& folder);

// The names, sorted and once each, present in only one snapshot or with different contents.
std::vector<std::string> merged_sorted_service_names(const ConfigSnapshot& before, const ConfigSnapshot& after);

// The container hosts the changed file names concern, without repeats: "Caddyfile" the gateway,
// "<host>.yaml" an enabled catalogue service's host and its companions, unless the service is left
// out or the lock's `recatalogue` holds the host with state 1.
std::vector<std::string> hosts_to_restart_for_files(const std::filesystem::path& folder,
                                                    const records::HubConfig& config,
                                                    std::span<const std::string> file_names,
                                                    std::span<const std::string> left_out);

// Every running service's host and its companions (the task service's periodic runner), by
// service name.
std::vector<std::string> enabled_service_list(const records::HubConfig& config);
// The gateway, then the enabled service list.
std::vector<std::string> hub_service_container_hosts(const records::HubConfig& config);

// The lock's pinned reference for "db" when it pins the `db` block's image, else that image.
std::string database_image(const std::filesystem::path& folder, const records::HubConfig& config);

}  // namespace zimbrel::core
