/*
 * Keeps the list of frozen container names, each with the time it was frozen, in the hub's lock.
 * The commands that take names check them against the profile first, then read the lock, change
 * its frozen map in memory and write the whole lock back. A failure before that write leaves the
 * recorded freezes as they were. The remaining functions read the freezes without changing them
 * and turn a stored time into text for the user.
 */
#include "core/generate/freeze.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace {

// A clock set before 1970 counts as 0, because a negative count cast to an unsigned type would
// become a huge number.
std::uint64_t seconds_now(const platform::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Reduces a profile error to its message, the form in which FreezeError carries it.
std::expected<records::Profile, FreezeError> load_profile_or_message(const std::filesystem::path& folder) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(FreezeError{FreezeError::Message{profile.error().message()}});
  return std::move(*profile);
}

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The caller cannot tell a lock that failed to read from one without freezes: both give an empty
// map.
std::map<std::string, records::Frozen> frozen_services(const std::filesystem::path& folder) {
  auto text = platform::read_text_file(lock_path(folder), kLockFileLimit);
  if (!text) return {};
  auto lock = records::parse_hub_lock(*text);
  if (!lock) return {};
  return std::move(lock->frozen);
}

// Worked example: 1709210096 is day 19782 with 45296 seconds left, which gives 20240229-123456.
// The steps below follow that day.
std::string format_utc_timestamp(std::uint64_t seconds) {
  // Civil-from-days over the proleptic Gregorian calendar; every value fits in 64 signed bits.
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  // Moves day 0 from 1970-01-01 to 0000-03-01, so that a year starts in March and the leap day is
  // its last day. The era is a block of 400 years, 146097 days long. Day 19782 becomes 739250,
  // which is era 5 and day 8765 in it. The input is unsigned, so z is never negative and plain
  // division is enough.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: (8765 - 6) / 365 is year 23. The last term
  // matters only on the final day of an era, 146096, which would otherwise count as year 400
  // instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of five months in a row from there. Day
  // 365 of the year gives month 11 and day 29.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 are January and February, which belong to the next calendar year, hence the 1
  // added below: 23 + 2000 + 1 is 2024.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", year, month, day, rest / 3600, rest % 3600 / 60, rest % 60);
}

std::expected<std::vector<std::string>, FreezeError> resolve_freeze_names(const records::Profile& profile,
                                                                          std::span<const std::string> names) {
  std::vector<std::string> hosts;
  for (auto& container : hub_container_images(profile.config)) hosts.push_back(std::move(container.host));
  if (names.empty()) return hosts;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // The check is against container hosts, so a name that is only a service's name in the profile
    // fails when its host differs.
    if (!holds(hosts, name)) return std::unexpected(FreezeError{FreezeError::NoSuchService{name}});
    if (!holds(out, name)) out.push_back(name);
    for (auto& companion : companion_containers(profile.config, name)) {
      // A companion may have been named by the user too, or belong to two of the names; it is kept
      // once, at its first place.
      if (!holds(out, companion)) out.push_back(std::move(companion));
    }
  }
  return out;
}

std::expected<std::vector<std::string>, FreezeError> freeze_services(const std::filesystem::path& folder,
                                                                     std::span<const std::string> names,
                                                                     const platform::Clock& clock) {
  auto profile = load_profile_or_message(folder);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto resolved = resolve_freeze_names(*profile, names);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  records::Lock lock = read_lock(folder);
  const std::uint64_t at = seconds_now(clock);
  std::vector<std::string> kept;
  // emplace leaves an existing entry alone, so an earlier freeze keeps its time. With a frozen at
  // 100, freezing a and b at 200 adds only b and answers only b. The name is moved after the map
  // has made its own copy.
  for (std::string& name : *resolved) {
    if (lock.frozen.emplace(name, records::Frozen{at}).second) kept.push_back(std::move(name));
  }
  // Finding everything frozen already is a success with an empty list, whereas unfreeze_services
  // treats having nothing to release as an error.
  if (kept.empty()) return kept;
  if (auto written = write_lock(folder, lock); !written) {
    return std::unexpected(FreezeError{FreezeError::Io{written.error()}});
  }
  return kept;
}

std::expected<std::vector<std::string>, FreezeError> unfreeze_services(const std::filesystem::path& folder,
                                                                       std::span<const std::string> names) {
  records::Lock lock = read_lock(folder);
  std::vector<std::string> released;
  if (names.empty()) {
    // Going by the lock alone also releases names that the hub no longer runs, which would fail as
    // NoSuchService if they were given one by one.
    for (const auto& [name, frozen] : lock.frozen) released.push_back(name);
  } else {
    auto profile = load_profile_or_message(folder);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto resolved = resolve_freeze_names(*profile, names);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    for (std::string& name : *resolved) {
      // A resolved name that is not frozen is passed over, so a frozen companion is released even
      // when its service was not frozen.
      if (lock.frozen.contains(name)) released.push_back(std::move(name));
    }
  }
  if (released.empty()) return std::unexpected(FreezeError{FreezeError::NothingFrozen{}});
  for (const std::string& name : released) lock.frozen.erase(name);
  if (auto written = write_lock(folder, lock); !written) {
    return std::unexpected(FreezeError{FreezeError::Io{written.error()}});
  }
  return released;
}

// Neither checks the names nor adds companions, and needs no profile. The caller has to pass the
// container names it wants in the lock.
std::expected<void, std::error_code> freeze_services_in_lock(const std::filesystem::path& folder,
                                                             std::span<const std::string> names,
                                                             const platform::Clock& clock) {
  records::Lock lock = read_lock(folder);
  const std::uint64_t at = seconds_now(clock);
  for (const std::string& name : names) lock.frozen.emplace(name, records::Frozen{at});
  return write_lock(folder, lock);
}

std::optional<std::string> frozen_notice(const std::map<std::string, records::Frozen>& frozen, std::string_view name) {
  // The map compares plain std::string keys, so the view has to be turned into a string for the
  // lookup.
  const auto found = frozen.find(std::string(name));
  if (found == frozen.end()) return std::nullopt;
  return fmt::format("`{}` is frozen since {} and was left on the build it runs. `zimbrel unfreeze` lets `update` "
                     "move it again.",
                     name, format_utc_timestamp(found->second.at));
}

}  // namespace zimbrel::core
