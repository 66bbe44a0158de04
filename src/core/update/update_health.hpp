#pragma once

// The update's last step: the hub health check with its progress lines as the update's output.
// The check's verdict record and the update's share a name and cannot be seen together: this
// header passes the check's verdicts on as plain answers.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

struct HealthAnswer {
  std::string service;
  std::string detail;
  bool serving = false;
  bool asked = true;  // false: nothing on this machine could ask it
};

// The check's verdicts in its order; fails with the check's own text.
std::expected<std::vector<HealthAnswer>, std::string> check_updated_hub_health(const std::filesystem::path& folder,
                                                                               const records::HubConfig& config,
                                                                               ProgressCallback<UpdateEvent> progress);

}  // namespace zimbrel::core
