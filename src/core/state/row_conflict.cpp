/*
 * Decides whether a hub's registry row agrees with the folders it leads to, and which rows to drop
 * when it does not. hub_row_conflict first compares the rows with each other, then resolves one
 * row twice, by path and by device and inode through folder_near, and compares the ids that
 * folder_hub_id reads at both places. rows_to_forget works from the rows and one folder's
 * identity, without reading ids from disk. Nothing here writes.
 */
#include "core/state/row_conflict.hpp"

#include <dirent.h>

#include <fmt/format.h>

#include "core/state/deployment_kind.hpp"
#include "core/state/hub_mark.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Entries of a parent folder looked through for a hub's folder moved within it.
constexpr std::size_t kBesideLimit = 4096;

std::string row_text(const records::DeploymentRecord& row) {
  return fmt::format("The registry row `{}` ({})", row.name, row.path);
}

}  // namespace

std::optional<std::string> folder_hub_id(const fs::path& folder) {
  // The mark wins over the record without the two being compared. A record that cannot be read
  // counts as no id, not as an error.
  if (auto mark = read_hub_mark(folder)) return mark;
  if (auto record = read_hub_record(folder); record && *record) return (*record)->id;
  return std::nullopt;
}

std::optional<fs::path> folder_near(const fs::path& near, FolderIdentity identity) {
  // Inode 0 stands for no identity, so it must not be matched against real folders.
  if (near.empty() || identity.inode == 0) return std::nullopt;
  if (folder_identity(near) == identity) return near;
  const fs::path parent = near.parent_path();
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<fs::path> found;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // The count includes "." and "..". A folder past the limit counts as not found.
    if (++seen > kBesideLimit) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path candidate = parent / std::string(name);
    if (folder_identity(candidate) == identity) {
      found = candidate;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> hub_row_conflict(std::span<const records::DeploymentRecord> rows,
                                            const records::DeploymentRecord& row) {
  if (!row.hub_id || row.kind != deployment_kind_text(DeploymentKind::Hub)) return std::nullopt;
  const std::string& id = *row.hub_id;
  for (const auto& other : rows)
    if (&other != &row && other.id != row.id && other.hub_id == id)
      return fmt::format("{} names the hub id {}, and so does the row `{}` ({}): one id is held by one folder.",
                         row_text(row), id, other.name, other.path);
  if (row.path.empty()) return std::nullopt;
  const bool at_path = folder_identity(row.path).has_value();
  const std::optional<std::string> held_at_path = at_path ? folder_hub_id(row.path) : std::nullopt;
  std::optional<fs::path> own;
  if (row.device && row.inode) own = folder_near(row.path, FolderIdentity{*row.device, *row.inode});
  if (own) {
    const std::optional<std::string> held = folder_hub_id(*own);
    // No conflict when the row's own folder holds its id, wherever that folder now is, or when
    // either folder holds no id to contradict the other.
    if (held == id || !held || !held_at_path) return std::nullopt;
    if (same_folder(*own, row.path))
      return fmt::format("{} names the hub id {}, and the folder at its path holds the id {}.", row_text(row), id,
                         *held);
    return fmt::format(
        "{} names the hub id {}; the folder at its path holds the id {}, and the folder it names by device and inode "
        "({}) holds the id {}.",
        row_text(row), id, *held_at_path, own->string(), *held);
  }
  if (held_at_path && *held_at_path != id)
    return fmt::format(
        "{} names the hub id {}, and the folder at its path holds the id {}; the folder it names by device and inode "
        "is not found beside it.",
        row_text(row), id, *held_at_path);
  return std::nullopt;
}

std::vector<std::string> rows_to_forget(std::span<const records::DeploymentRecord> rows,
                                        const records::DeploymentRecord& row, const fs::path& folder) {
  if (!row.hub_id) return {row.name};
  const auto identity = folder_identity(folder);
  std::vector<std::string> others, all;
  for (const auto& r : rows) {
    if (r.hub_id != row.hub_id) continue;
    all.push_back(r.name);
    const bool names_here = same_folder(r.path, folder) ||
                            (identity && r.device == identity->device && r.inode == identity->inode);
    // With rows a at /a and b at /b under one id, a command in /a forgets b. If both rows name /a,
    // `others` stays empty and both are forgotten.
    if (!names_here) others.push_back(r.name);
  }
  if (all.size() < 2) return {row.name};
  return others.empty() ? all : others;
}

}  // namespace zimbrel::core
