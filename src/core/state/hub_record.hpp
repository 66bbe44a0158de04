#pragma once

// A hub's record (.zimbrel/hub.json): its id, the folder it was made in as the file system knows it
// (device and inode), the path it was last reached by, the compose project and the engine it was
// made with. A folder is the hub when it is that folder, whatever path reaches it; a folder whose
// record names another device and inode is a copy (or was moved to another file system, which
// cannot be told from a copy).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zimbrel::core {

inline constexpr std::string_view kHubRecordFile = ".zimbrel/hub.json";

// A folder as the file system knows it.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The folder that the path reaches (links followed); nothing when it cannot be reached.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// Whether two paths reach one folder: the same text, or the same device and inode.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

struct HubRecord {
  std::string id;
  FolderIdentity folder;
  std::string path;     // the canonical path the hub was last reached by
  std::string project;  // its compose project
  std::string engine;   // "docker" or "podman"
  // A copy made a hub of its own: the hub it was copied from, whose credentials it still holds.
  std::optional<std::string> copied_from_id;
  std::optional<std::string> copied_from_path;
  bool operator==(const HubRecord&) const = default;
};

// The record's document, as written.
std::string hub_record_text(const HubRecord& record);
// The record a document holds; why not, when it holds none.
std::expected<HubRecord, std::string> hub_record_from_text(std::string_view text);

// The folder's record; nothing when there is none; why, naming the file, when what is there is no
// record (a link, a FIFO, a folder, oversized, not UTF-8, another document).
std::expected<std::optional<HubRecord>, std::string> read_hub_record(const std::filesystem::path& folder);

// Writes the record whole and owner-only.
std::expected<void, std::error_code> write_hub_record(const std::filesystem::path& folder, const HubRecord& record);

// The folder's record, when the folder is the one it names.
std::optional<HubRecord> own_hub_record(const std::filesystem::path& folder);

// The compose project of the hub in the folder: its record's, when the folder is the one the record
// names; else nothing.
std::optional<std::string> recorded_project(const std::filesystem::path& folder);

// The engine the hub in the folder was made with, when the folder is the one its record names.
std::optional<std::string> recorded_engine(const std::filesystem::path& folder);

}  // namespace zimbrel::core
