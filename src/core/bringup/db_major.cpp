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

}  // namespace

PgDataMajor postgres_data_major(const std::filesystem::path& folder, const records::HubConfig& config) {
  const DataStoreLocation location = data_store_location(folder, config.db.mount, config.db.volume_name);
  if (const auto* host = std::get_if<DataStoreLocation::HostFolder>(&location.value)) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(host->path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {false, std::nullopt};
    if (std::filesystem::is_directory(host->path, ec) && empty_folder(host->path)) return {false, std::nullopt};
    return {true, read_pg_version_file(host->path)};
  }
  auto volume = resolve_compose_volume(folder, location);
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

PgMajorCheck check_postgres_major(const std::filesystem::path& folder, const records::HubConfig& config,
                                  std::string_view service, const std::string& image, EngineFacts* facts) {
  if (service != "db") return {PgMajorCheck::Compatible{}};
  std::optional<nlohmann::json> document;
  if (facts != nullptr) {
    document = facts->image_document(image);
    const auto id = document ? identity_from_inspect("db", image, &*document).id : std::nullopt;
    const auto builds = id ? facts->service_builds() : std::nullopt;
    if (builds) {
      if (const auto running = builds->find("db"); running != builds->end() && running->second == *id)
        return {PgMajorCheck::Compatible{}};
    }
  }
  const PgDataMajor data_side = postgres_data_major(folder, config);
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
