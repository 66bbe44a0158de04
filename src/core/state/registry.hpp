#pragma once

// The per-user registry of deployments: deployments.json in the data folder. Commands load it,
// change it in memory and save it whole. A file that does not read is set aside only under the
// registry's lock, once a second read there finds the same file still damaged; an empty registry
// takes its place, keeping the device id when the damaged text still yields one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/state/deployment_kind.hpp"
#include "platform/environment.hpp"
#include "platform/file_bytes.hpp"
#include "platform/random.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {

using records::DeploymentRecord;
using records::RegistryFile;

inline constexpr std::string_view kRegistryFileName = "deployments.json";
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// The characters of device ids and record ids.
inline constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kIdLength = 32;
// The most a registry is read of: tens of thousands of deployments fit in it.
inline constexpr std::size_t kRegistryFileLimit = std::size_t{64} << 20;

// The lock file beside the registry, held while one command reads, changes and writes it.
inline constexpr std::string_view kRegistryLockFileName = "deployments.json.lock";
// How long a change waits for another command's change to finish.
inline constexpr std::chrono::milliseconds kRegistryLockWait = std::chrono::seconds(20);

struct RegistryError {
  // Neither ZIMBREL_DATA_DIR nor a home folder names a place for the registry.
  struct NoDataFolder {};
  struct Io {
    std::filesystem::path path;
    std::error_code error;
  };
  // Another process held the registry's lock past the wait.
  struct Busy {
    long pid = 0;  // 0 when it has not said
  };
  // The file is there and does not read; it was left as it is. `what` names the file and the fault.
  struct Unreadable {
    std::filesystem::path path;
    std::string what;
  };
  using Value = std::variant<NoDataFolder, Io, Busy, Unreadable>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

// ZIMBREL_DATA_DIR when set and not empty, else the user's data folder; nothing without a home.
std::optional<std::filesystem::path> registry_data_folder(
    const platform::Environment& env = platform::system_environment());

// A registry with version 1, a new device id and no records.
RegistryFile new_registry(platform::RandomSource& random = platform::system_random());

// A damaged registry file that a read moved aside.
struct RegistrySetAside {
  std::filesystem::path file;  // deployments.json
  std::filesystem::path copy;  // deployments.json.unreadable, or .unreadable.1 ...
  std::string what;            // the file and what was wrong with it

  // The one warning line a command gives about it.
  std::string warning() const;
};

struct RegistryRead {
  RegistryFile registry;
  std::optional<RegistrySetAside> set_aside;  // when this read moved a damaged file aside
};

// The registry as the file holds it. An absent file, or no data folder, gives a new registry; a
// parsed file with an empty device id gets a new one in memory. A file that is damaged (not a
// regular file, too large, not UTF-8, not a registry) is read again under the registry's lock: the
// same file (device, inode and bytes) still damaged is renamed to deployments.json.unreadable (or,
// when that name is taken, .unreadable.1, .unreadable.2 ...) and a new registry with the salvaged
// device id is answered with where the file went; a file saved meanwhile is what is answered. A
// read that fails for another reason (no access, too many open files), a lock not taken or a file
// that changed between the reads and still does not read is an Unreadable error, and the file stays.
std::expected<RegistryRead, RegistryError> load_registry(
    const platform::Environment& env = platform::system_environment(),
    platform::RandomSource& random = platform::system_random(), std::chrono::milliseconds wait = kRegistryLockWait);

// The registry as the file holds it, never setting a damaged file aside: such a file, or one that
// cannot be read, is an Unreadable error.
std::expected<RegistryFile, RegistryError> read_registry(
    const platform::Environment& env = platform::system_environment(),
    platform::RandomSource& random = platform::system_random());

// The records of the file as it stands, without setting a damaged file aside: none when the file
// is absent or does not read.
std::vector<DeploymentRecord> read_registry_records(
    const platform::Environment& env = platform::system_environment());

// The records of the registry as load_registry reads them, handed over one by one instead of being
// kept: the file is read once and its text read through again for each pass.
class RegistryRecords {
 public:
  // How many records the file holds.
  std::size_t size() const noexcept { return count_; }
  // Hands each record to `take` in stored order; the record is reused for the next one.
  void for_each(const records::DeploymentTaker& take) const;
  // Where this read moved a damaged file.
  const std::optional<RegistrySetAside>& set_aside() const noexcept { return set_aside_; }

 private:
  friend std::expected<RegistryRecords, RegistryError> open_registry_records(const platform::Environment& env,
                                                                            std::chrono::milliseconds wait);
  platform::FileBytes file_;
  std::size_t count_ = 0;
  std::optional<RegistrySetAside> set_aside_;
};

// The registry file read through once to check it whole. No file or no data folder gives no
// records; a damaged file is set aside as load_registry sets it aside, and gives none; the errors
// are load_registry's.
std::expected<RegistryRecords, RegistryError> open_registry_records(
    const platform::Environment& env = platform::system_environment(), std::chrono::milliseconds wait = kRegistryLockWait);

// Writes the whole registry atomically, creating the data folder first. Changes go through
// update_registry, which writes under the registry's lock what it read under it.
std::expected<void, RegistryError> save_registry(const RegistryFile& registry,
                                                 const platform::Environment& env = platform::system_environment());

// Whether deployments.json is there (a file that cannot be looked at counts as there).
bool registry_file_exists(const platform::Environment& env = platform::system_environment());

// A change to the registry as the file holds it; answers whether it changed anything.
using RegistryChange = std::function<bool(RegistryFile&)>;

// One change of the registry: takes the lock file beside deployments.json (waiting up to `wait`
// for another command's change), reads the registry as read_registry does, applies `change` and,
// when it changed something, writes the registry atomically, then lets the lock go. The change
// is applied to what the file holds then, never to a copy read earlier; a file that does not read
// is an error and stays as it is (a command reads the registry before it changes it, and that read
// sets a damaged file aside). Answers what `change` answered.
std::expected<bool, RegistryError> update_registry(const RegistryChange& change,
                                                   const platform::Environment& env = platform::system_environment(),
                                                   platform::RandomSource& random = platform::system_random(),
                                                   std::chrono::milliseconds wait = kRegistryLockWait);

// The device id a command sends a coordination server: the one the file keeps. An id the file does
// not keep yet is written under the registry's lock before it is answered, so that what is sent is
// what is stored: with no file, `unsaved` goes into a new registry without deployments; a file
// whose device id is empty gets a new one. A file that does not read is an Unreadable error.
std::expected<std::string, RegistryError> device_id_to_send(std::string_view unsaved,
                                                            const platform::Environment& env = platform::system_environment(),
                                                            platform::RandomSource& random = platform::system_random(),
                                                            std::chrono::milliseconds wait = kRegistryLockWait);

// The device id that a damaged registry text still holds, trimmed; nothing when none is found.
std::optional<std::string> salvage_device_id(std::string_view text);

// The path text without its trailing "/" and "\".
std::string_view without_trailing_separators(std::string_view path);

// The first record with exactly that name.
const DeploymentRecord* registry_record_by_name(std::span<const DeploymentRecord> records, std::string_view name);
const DeploymentRecord* registry_record_by_name(const RegistryFile& registry, std::string_view name);
// The first record whose path names the same folder, equal once trailing separators are dropped or once both are
// made absolute against the current folder and lexically normalized.
const DeploymentRecord* registry_record_by_path(std::span<const DeploymentRecord> records, std::string_view path);
const DeploymentRecord* registry_record_by_path(const RegistryFile& registry, std::string_view path);
// The hub row of the hub with that id: the one authority on where that hub is.
DeploymentRecord* registry_row_of_hub(RegistryFile& registry, std::string_view hub_id);
const DeploymentRecord* registry_row_of_hub(std::span<const DeploymentRecord> records, std::string_view hub_id);
// The row of the hub in `folder`, whose id file holds `hub_id`: the one way a hub's row is found.
// The row with that id; where none holds it, a row of the earlier release (no id) whose path names
// that very folder (the same path, or the same device and inode) and whose device and inode, when
// it has them, are the folder's. Nothing otherwise: a row at the folder's path that names another
// hub, or another folder, is not this hub's.
const DeploymentRecord* find_hub_row(std::span<const DeploymentRecord> records, const std::optional<std::string>& hub_id,
                                     const std::filesystem::path& folder);
DeploymentRecord* find_hub_row(RegistryFile& registry, const std::optional<std::string>& hub_id,
                               const std::filesystem::path& folder);
// Where the folder a hub's row names (by device and inode) stands now: at the row's path, or moved
// within its parent (two hubs that swapped names) and still holding the row's id. Nothing when the
// row has no id or folder, or the folder was not found there.
std::optional<std::string> registered_hub_folder(const DeploymentRecord& row);
// The first record at another folder whose compose project name is the one `path` would get.
const DeploymentRecord* registry_record_sharing_project(const RegistryFile& registry, std::string_view path);

// Registers a deployment at `path`, replacing the earlier record of the same deployment (for a hub,
// its row as find_hub_row finds it; for another kind, the record of the same folder), and answers a
// copy of the new record; a hub's row holds the id its folder records and the folder's device and
// inode. Another hub's row that names the path is left to that hub.
// `now` is the time in the createdAt form. Changes the registry in memory only.
DeploymentRecord register_deployment(RegistryFile& registry, DeploymentKind kind, std::string name,
                                     std::string path, std::optional<std::string> coord_server,
                                     std::optional<std::string> identifier, const std::string& now,
                                     platform::RandomSource& random = platform::system_random());
DeploymentRecord register_hub(RegistryFile& registry, std::string name, std::string path,
                              std::optional<std::string> coord_server, std::optional<std::string> identifier,
                              const std::string& now, platform::RandomSource& random = platform::system_random());

// Sets the record's lastGeneratedAt to `now`, and its server and identifier when given. Answers
// whether the hub's row was found (find_hub_row, by the id the folder records). Changes the
// registry in memory only.
bool touch_registry_record(RegistryFile& registry, std::string_view path, const std::optional<std::string>& coord_server,
                           const std::optional<std::string>& identifier, const std::string& now);

// Removes every record with that id from the registry in memory; answers how many went.
std::size_t remove_registry_records(RegistryFile& registry, std::string_view id);

// Removes the records with that id in one update_registry; answers whether one went.
std::expected<bool, RegistryError> forget_deployment(std::string_view id,
                                                     const platform::Environment& env = platform::system_environment(),
                                                     platform::RandomSource& random = platform::system_random());

// The verdict on a folder a create command is about to use.
struct CreateTargetState {
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Registered {
    std::string name;
    bool operator==(const Registered&) const = default;
  };
  struct SameProject {
    std::string path;
    std::string project;
    bool operator==(const SameProject&) const = default;
  };
  struct HasHubProfile {
    bool operator==(const HasHubProfile&) const = default;
  };
  struct Available {
    bool not_empty = false;
    bool operator==(const Available&) const = default;
  };
  using Value = std::variant<Absent, Registered, SameProject, HasHubProfile, Available>;
  Value value;
  bool operator==(const CreateTargetState&) const = default;
};

CreateTargetState check_create_target(const RegistryFile& registry, const std::filesystem::path& folder);

// The first hub record whose folder's profile loads and names that internal network.
std::optional<DeploymentRecord> find_hub_by_network(std::span<const DeploymentRecord> records,
                                                    std::string_view network);

}  // namespace zimbrel::core
