#pragma once

// The record of a restore under way: written before the restore replaces any data, with the
// volumes holding copies of what it replaces, and removed once the data is whole again. While it
// stands, the hub's data may be partly the backup's and partly what was there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zimbrel::core {

inline constexpr std::string_view kRestoreRecordFile = ".zimbrel/restore.json";

struct RestoreUnderWay {
  std::string backup;                      // the backup folder the restore took its data from
  std::vector<std::string> safety_copies;  // engine volumes holding the data it replaced
  bool readable = true;                    // false: a record stands, but what it says cannot be read
  bool operator==(const RestoreUnderWay&) const = default;
};

// Writes the record whole and atomically, owner-only.
std::expected<void, std::error_code> record_restore_under_way(const std::filesystem::path& folder,
                                                              const RestoreUnderWay& record);

// Removes the record; one that is not there is no error.
std::expected<void, std::error_code> clear_restore_record(const std::filesystem::path& folder);

// The record when one stands; `readable` false when it is there but cannot be read as one.
std::optional<RestoreUnderWay> restore_under_way(const std::filesystem::path& folder);

// What to tell the user while the record stands: what happened, how to finish, how to go back.
std::string restore_cut_short_text(const RestoreUnderWay& record);

}  // namespace zimbrel::core
