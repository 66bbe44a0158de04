#include "core/bringup/db_major.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/backup/backup_child.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/hub_compose.hpp"
#include "core/restore/restore_record.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::optional<std::uint32_t> parse_pg_major(std::string_view text) {
  text = platform::trim_ascii(text);
  text = text.substr(0, text.find('.'));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_pg_version_file(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / "PG_VERSION");
  if (!text) return std::nullopt;
  return parse_pg_major(*text);
}

namespace {

// Run in a throwaway container with the data mounted at /pgdata: PG_VERSION on standard output,
// or exit code 3 when the volume holds nothing at all.
constexpr std::string_view kReadPgVersionScript =
    "cd /pgdata || exit 4; if [ -e PG_VERSION ]; then exec cat PG_VERSION; fi; "
    "[ -z \"$(ls -A)\" ] && exit 3; exit 4";
constexpr int kEmptyVolume = 3;

// Nothing in the folder; a folder that cannot be listed may hold anything.
bool empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  return !ec && entries == std::filesystem::directory_iterator();
}

// The major of the data in a folder on this machine.
PgDataMajor folder_data_major(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {false, std::nullopt};
  if (std::filesystem::is_directory(path, ec) && empty_folder(path)) return {false, std::nullopt};
  return {true, read_pg_version_file(path)};
}

// The major of the data in the volume that the store resolved to (nothing: no such volume).
PgDataMajor volume_data_major(const std::filesystem::path& folder,
                              const std::expected<std::optional<StoreMount>, BackupError>& volume) {
  if (!volume) return {true, std::nullopt};
  if (!*volume) return {false, std::nullopt};
  std::vector<std::string> args{"run", "--rm"};
  for (std::string& option : hub_object_label_options(read_hub_mark(folder), folder)) args.push_back(std::move(option));
  for (std::string arg : {std::string("--mount"), mount_option(**volume, "/pgdata", true), std::string("--entrypoint"),
                          std::string("sh"), std::string(kRsyncImage), std::string("-c"),
                          std::string(kReadPgVersionScript)})
    args.push_back(std::move(arg));
  platform::Command command = engine_in_folder(folder, std::move(args));
  auto output = run_engine_bounded(std::move(command));
  if (!output) return {true, std::nullopt};
  if (!output->status.signaled && output->status.code == kEmptyVolume) return {false, std::nullopt};
  if (!output->status.success()) return {true, std::nullopt};
  return {true, parse_pg_major(platform::utf8_lossy(output->out))};
}

// The folder's "db" container, the last listed winning, as service_builds takes its build.
std::optional<ContainerRecord> database_container(EngineFacts& facts) {
  auto listed = facts.containers();
  if (!listed) return std::nullopt;
  std::optional<ContainerRecord> found;
  for (const ContainerRecord& container : *listed) {
    if (!is_one_off_container(container) && container.service == "db") found = container;
  }
  return found;
}

// A database container that may vouch for the store: one that runs, or for a volume one that ran.
// A restore that has not ended may have put other files into the store beneath it, whatever it did.
bool may_vouch_for(const std::filesystem::path& folder, const ContainerRecord& container,
                   const DataStoreLocation& location) {
  if (!container.id) return false;
  if (!(container.state == "running" ||
        (container.state == "exited" && std::holds_alternative<DataStoreLocation::EngineVolume>(location.value))))
    return false;
  const auto restore = restore_under_way(folder);
  return !restore || !restore_left_unfinished(*restore);
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The engine's name of the database volume: as the compose file names it when it tells it whole,
// else as `compose config` does.
std::expected<std::string, BackupError> database_volume_name(const std::filesystem::path& folder,
                                                             const std::string& key) {
  if (auto named = compose_file_volume_names(folder)) return compose_volume_engine_name(folder, key, *named);
  auto asked = compose_volume_names(folder);
  if (!asked) return std::unexpected(std::move(asked.error()));
  return compose_volume_engine_name(folder, key, *asked);
}

// The store the location names as the engine has it (nothing when it does not exist yet): a volume
// the engine's listing of them all names, or asked of the engine.
std::expected<std::optional<StoreMount>, BackupError> existing_store(const std::filesystem::path& folder,
                                                                     const DataStoreLocation& location,
                                                                     const std::expected<std::string, BackupError>& name,
                                                                     EngineFacts* facts) {
  const auto* volume = std::get_if<DataStoreLocation::EngineVolume>(&location.value);
  if (volume == nullptr) return resolve_compose_volume(folder, location, {});
  if (!name) return std::unexpected(name.error());
  if (const auto listed = facts != nullptr ? facts->volume_listed(*name) : std::nullopt) {
    if (!*listed) return std::nullopt;
    return StoreMount{StoreMount::Kind::Volume, *name};
  }
  return resolve_compose_volume(folder, location, {{volume->key, *name}});
}

}  // namespace

bool container_opened_store(const nlohmann::json& container, const StoreMount& store) {
  if (!container.is_object()) return false;
  const auto state = container.find("State");
  if (state == container.end() || !state->is_object()) return false;
  const auto status = text_field(*state, "Status");
  bool opened = false;
  if (status == "running") {
    opened = flag_field(*state, "Running");
  } else if (status == "exited" && store.kind == StoreMount::Kind::Volume) {
    // PostgreSQL exits with 0 only from a shutdown after it started on the data; one that never
    // started has no start time. While the container holds the volume, only the engine can remove
    // or replace it; a folder on this machine can be changed beneath a stopped container.
    const auto code = state->find("ExitCode");
    const auto started = text_field(*state, "StartedAt");
    opened = code != state->end() && code->is_number_integer() && code->get<std::int64_t>() == 0 &&
             !flag_field(*state, "OOMKilled") && started && !started->empty() && !started->starts_with("0001-");
  }
  const auto mounts = container.find("Mounts");
  return opened && mounts != container.end() && mounts_store_as_database_data(*mounts, store);
}

void ask_database_container(EngineFacts& facts, const records::HubConfig& config) {
  const DataStoreLocation location = data_store_location(facts.folder(), config.db.mount, config.db.volume_name);
  if (const auto container = database_container(facts); container && may_vouch_for(facts.folder(), *container, location))
    (void)facts.container_document(*container->id);
}

bool mounts_store_as_database_data(const nlohmann::json& mounts, const StoreMount& store) {
  if (!mounts.is_array()) return false;
  for (const auto& mount : mounts) {
    if (!mount.is_object() || text_field(mount, "Destination") != kDatabaseDataPath) continue;
    const auto type = text_field(mount, "Type");
    if (store.kind == StoreMount::Kind::Volume) return type == "volume" && text_field(mount, "Name") == store.source;
    const auto source = text_field(mount, "Source");
    if (type != "bind" || !source) return false;
    std::error_code ec;
    return std::filesystem::equivalent(*source, store.source, ec) && !ec;
  }
  return false;
}

PgDataMajor postgres_data_major(const std::filesystem::path& folder, const records::HubConfig& config) {
  const DataStoreLocation location = data_store_location(folder, config.db.mount, config.db.volume_name);
  if (const auto* host = std::get_if<DataStoreLocation::HostFolder>(&location.value)) return folder_data_major(host->path);
  const auto& key = std::get<DataStoreLocation::EngineVolume>(location.value).key;
  return volume_data_major(folder, existing_store(folder, location, database_volume_name(folder, key), nullptr));
}

PgMajorCheck check_postgres_major(const std::filesystem::path& folder, const records::HubConfig& config,
                                  std::string_view service, const std::string& image, EngineFacts* facts) {
  if (service != "db") return {PgMajorCheck::Compatible{}};
  const DataStoreLocation location = data_store_location(folder, config.db.mount, config.db.volume_name);
  const auto* host = std::get_if<DataStoreLocation::HostFolder>(&location.value);
  // The volume's name is read once, for the shortcut and for the read of its data.
  std::optional<std::expected<std::string, BackupError>> volume_name;
  const auto named_volume = [&]() -> const std::expected<std::string, BackupError>& {
    if (!volume_name) {
      volume_name = host != nullptr ? std::expected<std::string, BackupError>{}
                                    : database_volume_name(folder, std::get<DataStoreLocation::EngineVolume>(location.value).key);
    }
    return *volume_name;
  };
  std::optional<nlohmann::json> document;
  if (facts != nullptr) {
    document = facts->image_document(image);
    const auto id = document ? identity_from_inspect("db", image, &*document).id : std::nullopt;
    // A database that runs, or ran and stopped cleanly, on that build and the very data the
    // configuration names has opened it: starting it again changes nothing it opened it with.
    const auto container = id ? database_container(*facts) : std::nullopt;
    if (container && container->image_id == id && may_vouch_for(folder, *container, location)) {
      // A container mounts a volume that exists: its name alone is compared.
      std::optional<StoreMount> store;
      if (host != nullptr) {
        if (auto folder_store = resolve_compose_volume(folder, location, {}); folder_store && *folder_store)
          store = **folder_store;
      } else if (const auto& name = named_volume()) {
        store = StoreMount{StoreMount::Kind::Volume, *name};
      }
      if (store) {
        if (const auto inspected = facts->container_document(*container->id);
            inspected && container_opened_store(*inspected, *store))
          return {PgMajorCheck::Compatible{}};
      }
    }
  }
  const PgDataMajor data_side = host != nullptr ? folder_data_major(host->path)
                                                : volume_data_major(folder, existing_store(folder, location, named_volume(), facts));
  if (!data_side.cluster) return {PgMajorCheck::Compatible{}};
  const auto& data = data_side.major;
  const auto shipped = facts != nullptr ? (document ? pg_major_from_inspect(*document) : std::nullopt) : image_env(image);
  if (data && shipped) {
    if (*data == *shipped) return {PgMajorCheck::Compatible{}};
    return {PgMajorCheck::Mismatch{fmt::format(
        "the database image is now Postgres {}, and this hub's data was written by Postgres {}. Postgres will not "
        "open a cluster from another major, so recreating `{}` would leave it crash-looping. Moving majors is a "
        "migration: back the hub up, then restore the dump into the new version.",
        *shipped, *data, service)}};
  }
  return {PgMajorCheck::Unverified{
      "the Postgres major on one of the two sides could not be read — this hub's own data, or the image's "
      "`PG_MAJOR` — so whether the new image can open the existing cluster is unverified"}};
}

}  // namespace zimbrel::core
