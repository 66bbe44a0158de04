#pragma once

// Removing what a deployment owns: folder trees the engine may have filled with read-only files,
// the owned files in an order that keeps the folder recognisable until the last step, and the plan
// that shows what destroy and purge would remove before anything is deleted.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/bringup/destroy_error.hpp"
#include "core/state/deployment_kind.hpp"
#include "records/hub_config.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {

// The failure of removing one folder tree.
struct RemoveTreeError {
  struct RemovalFailed {
    std::string path;
    std::error_code error;
  };
  struct StillFailed {
    std::string path;
    std::string step;  // what was tried to hand the tree back
    std::error_code first;
    std::string second;  // the error that followed, as text
  };
  std::variant<RemovalFailed, StillFailed> value;

  // "{path}: {error}", or the text that names the step tried in between.
  std::string message() const;
};

// Removes a folder tree (links inside are removed, never followed). On a permission failure the
// tree's read-only marks are cleared and the removal is tried once more.
std::expected<void, RemoveTreeError> remove_tree_clearing_read_only(const std::filesystem::path& path);

// Gives the owner write access (and, on folders, read and search access) to every entry of the
// tree that has no write access at all, parents before children; links are not followed.
std::expected<void, std::error_code> clear_readonly_tree(const std::filesystem::path& path);

// What a successful removal of a deployment's files answers.
struct DestroyOutcome {
  std::vector<std::string> leftovers;  // entries still in the folder, sorted, when it could not go
  bool folder_removed = false;
  std::vector<std::string> old_names{};  // objects removed that were made under the folder's old name (old_name_texts)
  std::optional<std::string> unlisted = std::nullopt;  // why the folder that could not go could not be listed either
  std::optional<std::string> kept_empty = std::nullopt;  // why the folder could not go, when nothing else is in it
  bool operator==(const DestroyOutcome&) const = default;
};

// Removes the owned folders, then the links, then every other owned name, and the core records
// last, so that a removal that fails half-way leaves a folder that is still the same deployment
// (`FilesNotRemoved`). Then the parent folders it emptied, then the folder itself when it may go
// and is empty.
std::expected<DestroyOutcome, DestroyError> remove_deployment_files(const std::filesystem::path& folder,
                                                                    const DeploymentFiles& files, bool folder_may_go);

// The paths of the files generated from the hub's profile with the contracts its lock records;
// none when the profile names something that cannot be rendered.
std::vector<std::string> hub_generated_paths(const std::filesystem::path& folder, const records::HubConfig& hub);

// Everything destroy and purge would remove, and the facts that decide the plan's warnings.
struct RemovalPlan {
  std::filesystem::path folder;  // canonical
  std::string folder_text;
  std::vector<std::string> removals;  // owned folders, links, then the owned names that exist
  std::string name;
  std::vector<std::string> checkouts;  // owned folders directly under mounts/
  std::vector<std::string> data_dirs;
  std::vector<DataPathRefusal> left_alone;
  std::optional<std::string> coord_server;
  bool folder_stays = false;     // a home or root folder is never removed
  bool listed_remotely = false;  // listed on a coordination server other than the hub's own
  bool has_credentials = false;
  bool on_mesh = false;
  bool data_in_folder = false;
};

// The plan of what destroy and purge remove from the deployment's folder, and what they leave: the
// folder the command settled, with its registry row (its name and server). Reads the folder and its
// records and changes nothing; no path is read out of the row. Fails only when the folder cannot be
// made canonical (`Unresolvable`: gone, it says so) or holds no deployment (`NotADeployment`).
std::expected<RemovalPlan, DestroyError> remove_written_files(
    const std::filesystem::path& folder, const records::DeploymentRecord& record,
    const std::optional<std::filesystem::path>& home = user_home_folder());

// Whether the folder itself may be removed once empty: not the home folder, nor one that holds
// it, and at least two names deep.
bool folder_may_go(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

}  // namespace zimbrel::core
