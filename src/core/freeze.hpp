#pragma once

// The services of a hub that `update` leaves on the build they run, as its lock records them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "records/lock.hpp"

namespace zimbrel::core {

// The lock's `frozen` map; empty when the lock is missing or does not read. Only reads: a damaged
// lock is left where it is.
std::map<std::string, records::Frozen> frozen_services(const std::filesystem::path& folder);

// UTC as YYYYMMDD-HHMMSS (the year padded to at least four digits).
std::string format_utc_timestamp(std::uint64_t seconds);

}  // namespace zimbrel::core
