#pragma once

// Purging a hub: its stack with its volumes and the data folders its profile names, nothing else.
// The profile, the generated files, the credentials and the registry entry stay.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bringup/destroy_error.hpp"
#include "core/state/deployment_kind.hpp"
#include "platform/environment.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {

struct PurgeOutcome {
  std::string folder_text;
  std::vector<std::string> removed;         // the data folders removed, in order
  std::vector<DataPathRefusal> left_alone;  // data values that are not the hub's to delete
  bool stack_taken_down = true;
  std::vector<std::string> old_names{};  // objects removed that were made under the folder's old name (old_name_texts)
};

// The deployment in `folder` (the one the command settled), with its registry row or, unregistered,
// a record made from the folder. Blocking: file-system work and engine commands.
std::expected<PurgeOutcome, DestroyError> purge_deployment_of(
    const std::filesystem::path& folder, const records::DeploymentRecord& record,
    const std::optional<std::filesystem::path>& home = user_home_folder());

}  // namespace zimbrel::core
