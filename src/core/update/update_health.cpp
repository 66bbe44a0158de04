/*
 * Runs the hub health check and hands its verdicts on, one for one, as the update's own answers,
 * while its progress goes out as update events.
 */
#include "core/update/update_health.hpp"

#include "core/bringup/health.hpp"

namespace zimbrel::core {

std::expected<std::vector<HealthAnswer>, std::string> check_updated_hub_health(const std::filesystem::path& folder,
                                                                               const records::HubConfig& config,
                                                                               ProgressCallback<UpdateEvent> progress) {
  auto checked = check_hub_health(folder, config, forward_health_progress_as_update(progress));
  // A verdict with serving false is no error: it still becomes an answer below.
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::vector<HealthAnswer> answers;
  for (auto& verdict : *checked) answers.push_back({verdict.name, std::move(verdict.detail), verdict.serving, verdict.asked});
  return answers;
}

}  // namespace zimbrel::core
