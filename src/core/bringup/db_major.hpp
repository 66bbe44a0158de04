#pragma once

// Whether a database image can open the data a hub already holds: PostgreSQL refuses a data
// directory written by another major, which the directory names in PG_VERSION.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/backup/data_store.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

class EngineFacts;

struct PgMajorCheck {
  struct Compatible {
    bool operator==(const Compatible&) const = default;
  };
  struct Mismatch {
    std::string text;
    bool operator==(const Mismatch&) const = default;
  };
  struct Unverified {
    std::string text;
    bool operator==(const Unverified&) const = default;
  };
  std::variant<Compatible, Mismatch, Unverified> value;
  bool operator==(const PgMajorCheck&) const = default;
};

// The major of a version text: before the first ".", an optional "+", digits, at most 2^32-1.
std::optional<std::uint32_t> parse_pg_major(std::string_view text);

// The major written in <folder>/PG_VERSION.
std::optional<std::uint32_t> read_pg_version_file(const std::filesystem::path& folder);

// What the hub's own database data says of the major that wrote it. No cluster: its folder or
// volume does not exist yet, or is empty. A cluster without a major: its PG_VERSION could not be
// read.
struct PgDataMajor {
  bool cluster = true;
  std::optional<std::uint32_t> major;
  bool operator==(const PgDataMajor&) const = default;
};

PgDataMajor postgres_data_major(const std::filesystem::path& folder, const records::HubConfig& config);

// Whether a container's inspected mounts (its "Mounts" list) put exactly this store at the
// database's data folder: the same volume by name, or a bind of the same folder (compared as a
// folder, not as a path text).
bool mounts_store_as_database_data(const nlohmann::json& mounts, const StoreMount& store);

// Whether a container's inspection shows it opened the store as its database data: it runs, or,
// for a volume, it ran and stopped with exit code 0 (not killed for memory), with the store at the
// data folder.
bool container_opened_store(const nlohmann::json& container, const StoreMount& store);

// Asks `facts` now for the inspection of the folder's "db" container when check_postgres_major
// would read it (it runs, or it ran on a volume), so that the check finds it answered.
void ask_database_container(EngineFacts& facts, const records::HubConfig& config);

// Compares the data's major with the image's PG_MAJOR, for the compose service "db" only. With no
// cluster yet there is nothing to compare: Compatible, and the image is not asked. The engine's
// name of the data volume is read from the compose file when it names it whole, else asked of
// compose. With `facts`, the image is asked of them, a volume's existence of their listing of every
// volume when they hold one, and a "db" container of that very build that opened the folder or
// volume the configuration names (container_opened_store) is Compatible without a look at the
// data: starting it again changes nothing the data was opened with. Any other mount, and while a
// restore has not ended (restore_left_unfinished), the data is read.
PgMajorCheck check_postgres_major(const std::filesystem::path& folder, const records::HubConfig& config,
                                  std::string_view service, const std::string& image, EngineFacts* facts = nullptr);

}  // namespace zimbrel::core
