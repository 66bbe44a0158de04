#pragma once

// hub_lock.json: what was generated and run in a hub's folder. Commands read it whole, change
// their own fields and write it whole again, atomically.
//
// A lock that exists but is damaged (a parse failure, bytes that are not UTF-8, a file past its
// size bound, not a regular file) is read again when this process holds the hub (hub_lock.hpp)
// and, when the same file is still damaged, moved aside to hub_lock.json.unreadable, or .unreadable.1, .unreadable.2 ... when that
// name is taken, so that neither the next write nor a second failure replaces what it held. A lock
// that cannot be read for another reason (no access, too many open files), or read without the
// hub's hold, stays where it is unread, and no write replaces it. The lock-state check refuses a
// hub whose lock was set aside and not replaced, or stays unread, since its layout, pins, frozen
// services, unfinished steps and history are then unknown.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/docker.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

using records::Described;
using records::Entry;
using records::Frozen;
using records::Lock;
using records::Pin;
using records::Rendering;

inline constexpr std::string_view kLockFileName = "hub_lock.json";
inline constexpr std::string_view kLockSetAsideSuffix = ".unreadable";
inline constexpr std::uint32_t kCurrentLayout = 7;
inline constexpr std::size_t kHistoryLimit = 20;
// The most a lock is read of: a real one holds a few hundred KiB at most.
inline constexpr std::size_t kLockFileLimit = std::size_t{16} << 20;

std::filesystem::path lock_path(const std::filesystem::path& folder);

// A read lock, and the copy a damaged lock was moved to: by this read, or by an earlier one when
// no lock has been written since.
struct LockReading {
  Lock lock;
  std::optional<std::filesystem::path> set_aside;
  std::optional<std::string> unreadable;  // the file and its fault, when it stays where it is unread
  bool moved = false;                     // this read set the lock aside
};

// The folder's lock, setting a damaged one aside; the default lock (version 1) when there is none
// or it stays unread.
LockReading read_lock_reading(const std::filesystem::path& folder);
// The lock alone; never fails.
Lock read_lock(const std::filesystem::path& folder);

// The copies of damaged locks beside the lock file, oldest first (.unreadable, then by number).
std::vector<std::filesystem::path> set_aside_locks(const std::filesystem::path& folder);

// Writes hub_lock.json whole and atomically: the pretty form and one line feed. A lock file that is
// there and does not read is not replaced: the write fails with why it does not read.
std::expected<void, std::error_code> write_lock(const std::filesystem::path& folder, const Lock& lock);

// Records the generated file set with its SHA-256 digests, the layout and this program's version;
// answers the paths recorded before that the new set no longer has.
std::expected<std::vector<std::string>, std::error_code> record_generated_files_in_lock(
    const std::filesystem::path& folder, std::uint32_t layout, const std::map<std::string, std::string>& files);

// Set `files` / `backup` of the newest history entry; an empty history writes nothing.
std::expected<void, std::error_code> set_last_entry_files(const std::filesystem::path& folder, std::string_view files);
std::expected<void, std::error_code> set_last_entry_backup(const std::filesystem::path& folder,
                                                           std::string_view backup);

// Adds a checked-out service; the lock is written only when the name is new.
std::expected<void, std::error_code> add_lock_checkout(const std::filesystem::path& folder, std::string_view service);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_now();

// Asks the engine about (container, image) pairs, answering in order.
using ImageInspector =
    std::function<std::vector<ImageIdentity>(std::span<const std::pair<std::string, std::string>>)>;
ImageInspector engine_image_inspector();

// The history entry's images for the hub's containers: the engine's first repository digest of
// each image, overridden by the lock's pins that still match the configured image.
std::map<std::string, Pin> running_image_pins(const Lock& lock, const records::HubConfig& config,
                                              const ImageInspector& inspect);

// Appends a history entry when the images differ from the newest entry's, keeping the newest 20;
// answers whether one was added.
std::expected<bool, std::error_code> refresh_hub_lock(const std::filesystem::path& folder,
                                                      const records::HubConfig& config, std::string_view reason,
                                                      std::uint64_t at,
                                                      const ImageInspector& inspect = engine_image_inspector());

struct LayoutStep {
  std::uint32_t level = 0;
  std::string text;
  std::vector<std::string> entries;
  bool operator==(const LayoutStep&) const = default;
};

std::vector<LayoutStep> layout_steps();

// The text of the folder's docker-compose.yaml; an I/O error is passed up.
std::expected<std::string, std::error_code> read_compose_file(const std::filesystem::path& folder);

// The level a hub's files follow: the lock's when it records one, else worked out from the
// folder's docker-compose.yaml (7 without one; at most 3 from it).
std::uint32_t detect_hub_layout(const std::filesystem::path& folder, std::optional<std::uint32_t> recorded,
                                const records::HubConfig& config);

std::vector<LayoutStep> unfinished_update_steps(const std::filesystem::path& folder);
std::vector<LayoutStep> pending_layout_steps(const std::filesystem::path& folder, const records::HubConfig& config);

// Nothing when the hub's files are current; else the sentence a command stops with.
std::optional<std::string> outdated_files_refusal(const std::filesystem::path& folder,
                                                  const records::HubConfig& config);

}  // namespace zimbrel::core
