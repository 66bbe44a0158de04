/*
 * Reads a hub's frozen services from its lock, treating every failure as none, and formats epoch
 * seconds as a UTC stamp by arithmetic alone.
 */
#include "core/freeze.hpp"

#include <fmt/format.h>

#include "core/lock.hpp"
#include "records/json_documents.hpp"
#include "platform/files.hpp"

namespace zimbrel::core {

std::map<std::string, records::Frozen> frozen_services(const std::filesystem::path& folder) {
  auto text = platform::read_file(lock_path(folder));
  if (!text) return {};
  auto lock = records::parse_hub_lock(*text);
  if (!lock) return {};
  return std::move(lock->frozen);
}

std::string format_utc_timestamp(std::uint64_t seconds) {
  // Civil-from-days over the proleptic Gregorian calendar; every value fits in 64 signed bits.
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  // Counts days from 0000-03-01, so a leap day ends its year. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10: January 1. January and February belong to the next civil
  // year, hence 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", year, month, day, rest / 3600, rest % 3600 / 60, rest % 60);
}

}  // namespace zimbrel::core
