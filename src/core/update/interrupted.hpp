#pragma once

// What an update killed mid-way leaves: a service moved in the lock and the files, but not on the
// engine. The next `update` migrates and starts each such service again.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "records/hub_config.hpp"

namespace zimbrel::core {

class EngineFacts;

struct LeftMidUpdate {
  std::string service;  // the container's host
  std::string why;      // "runs another build than the one its lock pins", …
  bool operator==(const LeftMidUpdate&) const = default;
};

// The deployable services whose lock pins a build (frozen ones left out) and that:
// - have a container of another build than the pinned one, running or stopped; or
// - had their database prepared for another build than the pinned one; or
// - have no running container while other containers of the hub run.
// A query of the engine that fails or passes its limit is the error, naming the query: without
// its answer nothing can be said either way. The containers and images are asked of `facts` when
// given, else of the engine.
std::expected<std::vector<LeftMidUpdate>, std::string> services_left_mid_update(const std::filesystem::path& folder,
                                                                                const records::HubConfig& config,
                                                                                EngineFacts* facts = nullptr);

// "pimsel runs another build than the one its lock pins; …" for a list of them.
std::string left_mid_update_text(const std::vector<LeftMidUpdate>& left);

}  // namespace zimbrel::core
