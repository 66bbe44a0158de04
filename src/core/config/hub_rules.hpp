#pragma once

// The rules that make and change one service block, and the small derivations made from blocks.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

using records::HubConfig;
using records::ServiceBlock;
using records::ServiceName;

// Why a database that a service asks for cannot be made. `service` is the service's host, `name`
// the database key of its contract, `database` the formed name, `other` the owner that holds it.
struct DatabaseNameError {
  enum class Kind { Name, Twice, TooLong, Taken };
  Kind kind = Kind::Name;
  std::string service;
  std::string name;
  std::string database;  // TooLong and Taken
  std::string other;     // Taken

  std::string message() const;
  std::string debug_text() const;
  bool operator==(const DatabaseNameError&) const = default;
};

// The longest database name Postgres keeps, in bytes.
inline constexpr std::size_t kMaxDatabaseNameBytes = 63;

// A new block for `name`: catalogue image and default-set switch, a fresh secret key.
ServiceBlock service_block_defaults(std::string_view name, bool mount_github,
                                    platform::RandomSource& random = platform::system_random());

// Appends purpose -> local bucket `bucket_name` unless the purpose already has a bucket.
bool add_bucket_if_missing(std::vector<std::pair<std::string, records::LocalBucket>>& buckets,
                           std::string_view purpose, std::string_view bucket_name);

// Whether a text can name a bucket on the hub's object storage: 3 to 63 bytes of lower-case
// letters, digits and hyphens, starting and ending with a letter or a digit.
bool is_valid_bucket_name(std::string_view name);

// "{service}_{key}", or why that cannot name a database.
std::expected<std::string, DatabaseNameError> database_name(std::string_view service, std::string_view key);

// Where a service's source comes from: a relative override, else the source's repository.
std::optional<std::string> service_source_repository(const ServiceBlock& block);

// The database names of a block, in the order of their keys.
std::vector<std::string> service_database_names(const ServiceBlock& block);

// The first service (in byte order of names) whose container host is `host`.
std::optional<ServiceName> service_name_by_host(const HubConfig& config, std::string_view host);

// The periodic runner's image: the hub's own setting, else one derived from the task service's.
std::optional<std::string> ricker_image_for_hub(const HubConfig& config);

// The periodic runner's image that goes with a task-service image: "-ricker" before the tag.
std::string derive_ricker_image(std::string_view image);

// The catalogue's image of `service` when `image` is of the same repository and older.
std::optional<std::string> minimum_image_if_below(std::string_view service, std::string_view image);

// Whether the major version of `image`'s tag reaches the catalogue tag of `service`.
bool image_meets_minimum_major(std::string_view service, std::string_view image);

// Of the texts that are IPv4 addresses usable from outside this machine, the first private one,
// else the first one.
std::optional<std::string> pick_private_ipv4(std::span<const std::string> texts);

bool is_absolute_path(std::string_view text);

}  // namespace zimbrel::core
