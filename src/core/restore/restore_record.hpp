#pragma once

// The record of a restore: written before the restore makes its first copy of the hub's data, it
// names every copy from the moment the copy is made, and each part of the data (the database, the
// object storage) from the moment the restore begins to replace it until that part is whole again.
// It stays until the restore has said how it ended with every part whole. While a part stands in
// it, that part may be partly the backup's and partly what was there.
//
// A restore that ended with every part whole and still keeps copies names them in a file of their
// own: restore.json exists only for a restore that is unfinished, so that no release, earlier ones
// included, takes a restore that ended for one that was cut short. A restore.json that says it
// ended (as earlier releases left one for its kept copies) is read as that kept-copies record.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zimbrel::core {

inline constexpr std::string_view kRestoreRecordFile = ".zimbrel/restore.json";
inline constexpr std::string_view kKeptCopiesFile = ".zimbrel/restore_copies.json";

// The two parts of a hub's data that a restore replaces.
enum class DataPart { postgres, minio };

// "postgres" and "minio", as the record writes them.
std::string_view data_part_key(DataPart part);
// "database" and "object storage".
std::string_view data_part_words(DataPart part);

struct RestoreUnderWay {
  std::string backup;                      // the backup folder of the restore that wrote the record last
  std::vector<std::string> safety_copies;  // engine volumes holding whole copies of the data from before
  // The parts that are not whole, each with the backup folder a restore was putting into it ("" when
  // that cannot be known). A record without this field, as earlier releases wrote it, leaves both
  // parts unfinished.
  std::map<DataPart, std::string> unfinished;
  std::vector<std::string> unfinished_copies;  // engine volumes a copy was being made into: incomplete
  bool ended = false;    // the restore said how it ended: the record stays for the copies alone
  bool readable = true;  // false: a record stands, but what it says cannot be read
  bool operator==(const RestoreUnderWay&) const = default;
};

// Writes the record whole and atomically, owner-only, into restore.json, whatever it says.
std::expected<void, std::error_code> record_restore_under_way(const std::filesystem::path& folder,
                                                              const RestoreUnderWay& record);

// Removes the record and the kept-copies file; one that is not there is no error.
std::expected<void, std::error_code> clear_restore_record(const std::filesystem::path& folder);

// The record when one stands: restore.json, with the copies the kept-copies file names beside it,
// else the kept-copies file as a restore that ended. `readable` false when restore.json is there but
// cannot be read as one; a kept-copies file that cannot be read says nothing.
std::optional<RestoreUnderWay> restore_under_way(const std::filesystem::path& folder);

// What a restore from `backup` starts its record with when `earlier` stands: the parts it left
// unfinished and the copies it names stay (a record that cannot be read leaves both parts unfinished
// from a backup that is not known), and so do its incomplete copies, until they are removed.
RestoreUnderWay carried_restore_record(const std::optional<RestoreUnderWay>& earlier, std::string backup);

// Whether the record still says something: a part that is not whole, a copy it names, or a restore
// that has not said how it ended.
bool restore_record_needed(const RestoreUnderWay& record);

// Writes the record into restore.json while the restore is unfinished, into the kept-copies file
// when it ended with every part whole and names copies, and removes the files it no longer needs.
std::expected<void, std::error_code> save_restore_record(const std::filesystem::path& folder,
                                                         const RestoreUnderWay& record);

// The restore has said how it ended: from now on the record stands only while it names something.
std::expected<void, std::error_code> end_restore_record(const std::filesystem::path& folder);

// A restore that did not end with the data whole and its end said: a part that is not whole, or a
// restore that stopped before its end (or a record that cannot be read).
bool restore_left_unfinished(const RestoreUnderWay& record);

// What to tell the user about a restore left unfinished: what it left, how to finish it, how to go
// back.
std::string restore_cut_short_text(const RestoreUnderWay& record);

// What to tell the user about the copies a restore that ended kept; nothing when it names none.
std::optional<std::string> kept_copies_text(const RestoreUnderWay& record);

// Of the named engine volumes, those the engine has, in the given order; the engine's failure text.
std::expected<std::vector<std::string>, std::string> standing_volumes(const std::filesystem::path& folder,
                                                                      const std::vector<std::string>& names);

// The record with only the copies that still stand; unchanged when the engine cannot say.
RestoreUnderWay with_standing_copies(const std::filesystem::path& folder, RestoreUnderWay record);

}  // namespace zimbrel::core
