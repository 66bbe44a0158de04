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

// The "Mounts" list of a container's inspection; nothing when the engine does not answer it.
std::optional<nlohmann::json> container_mounts(const std::filesystem::path& folder, const std::string& id) {
  auto output = run_with_deadline(engine_in_folder(folder, {"container", "inspect", "--format", "{{json .Mounts}}", id}),
                                  inspect_deadline());
  if (!output || !output->status.success()) return std::nullopt;
  nlohmann::json mounts = nlohmann::json::parse(output->out, nullptr, false);
  if (!mounts.is_array()) return std::nullopt;
  return mounts;
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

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
  return volume_data_major(folder, resolve_compose_volume(folder, location));
}

PgMajorCheck check_postgres_major(const std::filesystem::path& folder, const records::HubConfig& config,
                                  std::string_view service, const std::string& image, EngineFacts* facts) {
  if (service != "db") return {PgMajorCheck::Compatible{}};
  const DataStoreLocation location = data_store_location(folder, config.db.mount, config.db.volume_name);
  // The volume is resolved once, for the shortcut and for the read of its data.
  std::optional<std::expected<std::optional<StoreMount>, BackupError>> volume;
  const auto resolved_store = [&]() -> const std::expected<std::optional<StoreMount>, BackupError>& {
    if (!volume) volume = resolve_compose_volume(folder, location);
    return *volume;
  };
  std::optional<nlohmann::json> document;
  if (facts != nullptr) {
    document = facts->image_document(image);
    const auto id = document ? identity_from_inspect("db", image, &*document).id : std::nullopt;
    // A database running that build on the very data the configuration names has opened it.
    const auto running = id ? database_container(*facts) : std::nullopt;
    if (running && running->state == "running" && running->image_id == id && running->id) {
      const auto& store = resolved_store();
      if (store && *store) {
        if (const auto mounts = container_mounts(folder, *running->id);
            mounts && mounts_store_as_database_data(*mounts, **store))
          return {PgMajorCheck::Compatible{}};
      }
    }
  }
  const auto* host = std::get_if<DataStoreLocation::HostFolder>(&location.value);
  const PgDataMajor data_side = host != nullptr ? folder_data_major(host->path) : volume_data_major(folder, resolved_store());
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
