#pragma once

// The services of a hub that `update` leaves on the build they run, as its lock records them:
// freezing and unfreezing them, and reading the freezes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/generate/freeze_error.hpp"
#include "platform/clock.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

// The lock's `frozen` map; empty when the lock is missing or does not read. Only reads: a damaged
// lock is left where it is.
std::map<std::string, records::Frozen> frozen_services(const std::filesystem::path& folder);

// UTC as YYYYMMDD-HHMMSS (the year padded to at least four digits).
std::string format_utc_timestamp(std::uint64_t seconds);

// The names to freeze: every container host of the hub when none is given; else each given name
// followed by its companion containers, first-seen order, no repeats. A name the hub does not run
// fails at once.
std::expected<std::vector<std::string>, FreezeError> resolve_freeze_names(const records::Profile& profile,
                                                                          std::span<const std::string> names);

// Freezes the resolved names that are not frozen yet, all with one time; answers those. The lock
// is written only when that list is not empty.
std::expected<std::vector<std::string>, FreezeError> freeze_services(
    const std::filesystem::path& folder, std::span<const std::string> names,
    const platform::Clock& clock = platform::system_clock());

// Releases the named services that are frozen (every frozen name when none is given, without
// loading the profile); answers those, or NothingFrozen when there are none.
std::expected<std::vector<std::string>, FreezeError> unfreeze_services(const std::filesystem::path& folder,
                                                                       std::span<const std::string> names);

// Freezes the names as they are, keeping the time of an existing freeze; always writes the lock.
std::expected<void, std::error_code> freeze_services_in_lock(const std::filesystem::path& folder,
                                                             std::span<const std::string> names,
                                                             const platform::Clock& clock = platform::system_clock());

// Nothing when the name is not frozen, else the sentence the update gives for leaving it alone.
std::optional<std::string> frozen_notice(const std::map<std::string, records::Frozen>& frozen, std::string_view name);

}  // namespace zimbrel::core
