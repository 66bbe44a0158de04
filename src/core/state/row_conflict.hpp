#pragma once

// Whether a hub's registry row agrees with itself. A row is the one hold of its hub's id: it names
// the folder by path and by device and inode, and both must lead to the hub with that id (or one
// of them to it, when the hub moved or two hubs swapped names). A row that disagrees is in
// conflict: `list` shows it so, no command acts on a hub through it, and `forget` removes it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/state/hub_record.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {

// The id a folder holds: its id file's, else its record's; nothing when it holds neither.
std::optional<std::string> folder_hub_id(const std::filesystem::path& folder);

// The folder with that identity: `near` itself, or an entry of its parent (a hub moved or renamed
// within one parent). Nothing when not found there.
std::optional<std::filesystem::path> folder_near(const std::filesystem::path& near, FolderIdentity identity);

// Why the hub row `row` cannot be trusted, as a sentence naming it (its name and path):
//  - another row of `rows` names the same hub id;
//  - its path and its device and inode reach folders that hold different ids (the row's own id at
//    its device and inode is a hub that moved or swapped names with another, and agrees);
//  - the folder at its path holds another id, and its own folder by device and inode is not found
//    beside its path.
// Nothing when it agrees with itself, and for rows that are not hub rows with an id.
std::optional<std::string> hub_row_conflict(std::span<const records::DeploymentRecord> rows,
                                            const records::DeploymentRecord& row);

// The names of the rows to forget when `row` is in conflict, seen from `folder` (the folder a
// command was about to act on): of two or more rows with one id, those that name neither this
// folder's path nor its device and inode (all of them when every one does); else the row itself.
std::vector<std::string> rows_to_forget(std::span<const records::DeploymentRecord> rows,
                                        const records::DeploymentRecord& row, const std::filesystem::path& folder);

}  // namespace zimbrel::core
