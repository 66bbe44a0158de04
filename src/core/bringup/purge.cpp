/*
 * Purges a deployment in a fixed order: settle the folder, read the profile, take the stack down,
 * then delete the data folders the profile names. Each stage returns its own DestroyError, and no
 * data folder is deleted unless the stack's removal succeeded.
 */
#include "core/bringup/purge.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bringup/removal.hpp"
#include "core/bringup/hub_objects.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::expected<PurgeOutcome, DestroyError> purge_deployment_of(const std::filesystem::path& given,
                                                              const records::DeploymentRecord& record,
                                                              const std::optional<std::filesystem::path>& home) {
  auto plan = remove_written_files(given, record, home);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // From here on the plan's folder is used, not the path the caller gave.
  const std::filesystem::path& folder = plan->folder;
  const auto profile = load_profile(folder);
  if (!profile) return std::unexpected(DestroyError{DestroyError::ProfileUnreadable{profile.error().message()}});

  PurgeOutcome outcome;
  outcome.folder_text = plan->folder_text;
  // The refused paths are recorded before the stack goes down; they are reported, not deleted.
  outcome.left_alone = check_removable_path(folder, profile->config, home).refused;
  auto removed = remove_hub_objects(folder);
  if (!removed) {
    // The flag tells whether the stack had already gone down when the removal failed, which
    // selects the error the caller sees.
    if (removed.error().stack_taken_down)
      return std::unexpected(DestroyError{DestroyError::EngineObjectsLeft{removed.error().message}});
    return std::unexpected(DestroyError{DestroyError::ComposeFailed{removed.error().message}});
  }
  outcome.old_names = old_name_texts(*removed);
  // Checked again now that no container holds the folders.
  std::vector<std::string> failures;
  for (const auto& data : check_removable_path(folder, profile->config, home).accepted) {
    // One failed folder does not stop the others. Any failure still makes the whole call an error
    // with the texts joined by "; ", and the list of folders already removed is then not returned.
    if (auto removed = remove_tree_clearing_read_only(data); !removed)
      failures.push_back(removed.error().message());
    else
      outcome.removed.push_back(platform::utf8_lossy(data.native()));
  }
  if (!failures.empty())
    return std::unexpected(DestroyError{DestroyError::DataNotRemoved{fmt::format("{}", fmt::join(failures, "; "))}});
  return outcome;
}

}  // namespace zimbrel::core
