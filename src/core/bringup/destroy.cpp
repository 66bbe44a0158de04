#include "core/bringup/destroy.hpp"

#include "core/engine/compose.hpp"

namespace zimbrel::core {

std::expected<DestroyOutcome, DestroyError> destroy_local_deployment(const std::filesystem::path& folder,
                                                                     DeploymentKind kind,
                                                                     const records::HubConfig* profile,
                                                                     bool may_go, DeregistrationOutcome deregistration,
                                                                     const std::optional<std::filesystem::path>& home) {
  if (auto down = compose_down_with_volumes(folder); !down) {
    if (deregistration == DeregistrationOutcome::NotAsked)
      return std::unexpected(DestroyError{DestroyError::ComposeFailed{down.error()}});
    return std::unexpected(DestroyError{DestroyError::ComposeFailedAfterDeregistering{down.error()}});
  }
  const std::vector<std::string> generated =
      profile != nullptr && kind == DeploymentKind::Hub ? hub_generated_paths(folder, *profile) : std::vector<std::string>{};
  return remove_deployment_files(folder, collect_deployment_files(folder, kind, profile, generated, home), may_go);
}

}  // namespace zimbrel::core
