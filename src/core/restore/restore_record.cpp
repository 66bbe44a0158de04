/*
 * Remembers on disk how far a restore got, so that an interrupted one can be recognised, explained
 * and run again. The state lives in one of two JSON files: the restore record while something is
 * unfinished, and the kept-copies file once only volumes remain to be dropped.
 * `save_restore_record` picks the file and `restore_under_way` reads both back as one state, which
 * `carried_restore_record` turns into the start of the next restore. Other functions word that
 * state for the user or compare its volume names with what the engine still has.
 */
#include "core/restore/restore_record.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Far more than a record of a backup path and a few volume names.
constexpr std::size_t kRestoreRecordLimit = std::size_t{64} << 10;

// Used to look up keys, to mark both parts as doubtful and to tell whether a list covers all the
// data, so it has to name each `DataPart`.
constexpr DataPart kParts[] = {DataPart::postgres, DataPart::minio};

fs::path record_path(const fs::path& folder) { return folder / kRestoreRecordFile; }
fs::path kept_path(const fs::path& folder) { return folder / kKeptCopiesFile; }

std::optional<DataPart> part_of_key(std::string_view key) {
  for (const DataPart part : kParts)
    if (data_part_key(part) == key) return part;
  return std::nullopt;
}

// The strings of a JSON array; nothing when it is not an array of strings.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    // One item of another type rejects the whole list: a partial list would silently lose the name
    // of a volume.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Checks the shape strictly and gives nothing at the first mismatch, which `restore_under_way`
// reports as an unreadable record. A discarded document is no object, so it fails at the first
// test.
std::optional<RestoreUnderWay> read_record(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  RestoreUnderWay record;
  const auto backup = document.find("backup");
  if (backup == document.end() || !backup->is_string()) return std::nullopt;
  record.backup = backup->get<std::string>();
  const auto copies = document.find("safety_copies");
  if (copies == document.end()) return std::nullopt;
  auto copy_names = string_list(*copies);
  if (!copy_names) return std::nullopt;
  record.safety_copies = std::move(*copy_names);
  if (const auto unfinished = document.find("unfinished"); unfinished != document.end()) {
    if (!unfinished->is_object()) return std::nullopt;
    for (const auto& [key, value] : unfinished->items()) {
      const auto part = part_of_key(key);
      // An unknown part rejects the record. Skipping it would make data that may be half replaced
      // look whole.
      if (!part || !value.is_string()) return std::nullopt;
      record.unfinished[*part] = value.get<std::string>();
    }
  } else {
    // Written before the record said which parts: each may be partly replaced.
    for (const DataPart part : kParts) record.unfinished[part] = record.backup;
  }
  // This field and `ended` may be absent, in which case the record keeps its default; a wrong type
  // still rejects it.
  if (const auto incomplete = document.find("unfinished_copies"); incomplete != document.end()) {
    auto names = string_list(*incomplete);
    if (!names) return std::nullopt;
    record.unfinished_copies = std::move(*names);
  }
  if (const auto ended = document.find("ended"); ended != document.end()) {
    if (!ended->is_boolean()) return std::nullopt;
    record.ended = ended->get<bool>();
  }
  return record;
}

// The kept-copies file: a restore that ended with every part whole.
std::optional<RestoreUnderWay> read_kept_copies(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  RestoreUnderWay record;
  // The file has no field for this, nor for unfinished parts: `save_restore_record` writes it only
  // for a restore that ended with none.
  record.ended = true;
  const auto backup = document.find("backup");
  if (backup == document.end() || !backup->is_string()) return std::nullopt;
  record.backup = backup->get<std::string>();
  // Both lists are required here, unlike in the restore record, since `write_kept_copies` writes
  // both even when they are empty.
  for (auto [key, names] : {std::pair{"safety_copies", &record.safety_copies},
                            std::pair{"unfinished_copies", &record.unfinished_copies}}) {
    const auto found = document.find(key);
    if (found == document.end()) return std::nullopt;
    auto list = string_list(*found);
    if (!list) return std::nullopt;
    *names = std::move(*list);
  }
  return record;
}

// What a file of ours holds, when it is there and can be read as JSON; an absent file is nothing
// and any other failure `unreadable`.
struct Stored {
  bool present = false;
  nlohmann::json document;  // discarded when the file could not be read
};

Stored read_stored(const fs::path& path) {
  std::error_code ec;
  // The entry itself is examined, not what a link points to, so a dangling link counts as present
  // and then fails to be read.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  auto text = platform::read_file(path, kRestoreRecordLimit);
  // The file is there but gave no text. The discarded value makes the readers refuse it, which
  // keeps it apart from an absent file.
  if (!text) return {true, nlohmann::json::value_t::discarded};
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing, so it
  // takes the same path as a failed read.
  return {true, nlohmann::json::parse(*text, nullptr, false)};
}

std::expected<void, std::error_code> remove_file(const fs::path& path) {
  std::error_code ec;
  // Removing a file that does not exist is no error, so callers need not know which of the two
  // files stands.
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> write_kept_copies(const fs::path& folder, const RestoreUnderWay& record) {
  const fs::path path = kept_path(folder);
  if (auto made = platform::create_private_folder(path.parent_path()); !made) return made;
  nlohmann::ordered_json document;
  document["backup"] = record.backup;
  document["safety_copies"] = record.safety_copies;
  document["unfinished_copies"] = record.unfinished_copies;
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The atomic write means that an interruption leaves either the old contents or the new, not a
  // torn file that would read as damaged.
  return platform::write_file_atomic(path, text, platform::FileAccess::OwnerOnly);
}

// Adds the names of `more` that `names` lacks, in their order.
void add_missing(std::vector<std::string>& names, const std::vector<std::string>& more) {
  // Names already present are skipped. Adding `a`, `b` to a list holding `a` gives `a`, `b`.
  for (const auto& name : more)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::string volume_words(const std::vector<std::string>& volumes) {
  return fmt::format("the volume{} {}", volumes.size() == 1 ? "" : "s", fmt::join(volumes, ", "));
}

// How to drop the copies once they are not needed.
std::string removal_advice(const std::vector<std::string>& volumes) {
  return fmt::format("once the hub works as it should, remove {} with `docker volume rm {}`",
                     volumes.size() == 1 ? "it" : "them", fmt::join(volumes, " "));
}

std::string incomplete_copies_text(const std::vector<std::string>& volumes) {
  // The text begins with a space because it is appended to a finished sentence; with no volumes it
  // adds nothing.
  if (volumes.empty()) return {};
  return fmt::format(" An incomplete copy is left in {}: it holds nothing to go back to, and the next restore "
                     "removes {}.",
                     volume_words(volumes), volumes.size() == 1 ? "it" : "them");
}

// "data" for both parts, else the one part's words.
std::string parts_words(const std::vector<DataPart>& parts) {
  // `front` needs at least one part. The groups in `restore_cut_short_text` meet this, as each is
  // created with its first part.
  if (parts.size() == std::size(kParts)) return "data";
  return std::string(data_part_words(parts.front()));
}

}  // namespace

// These keys are stored in the record and end the names of the copy volumes. Changing one makes
// existing records unreadable, because `part_of_key` no longer knows the old key.
std::string_view data_part_key(DataPart part) { return part == DataPart::postgres ? "postgres" : "minio"; }

std::string_view data_part_words(DataPart part) {
  return part == DataPart::postgres ? "database" : "object storage";
}

std::expected<void, std::error_code> record_restore_under_way(const fs::path& folder, const RestoreUnderWay& record) {
  const fs::path path = record_path(folder);
  if (auto made = platform::create_private_folder(path.parent_path()); !made) return made;
  nlohmann::ordered_json document;
  document["backup"] = record.backup;
  document["safety_copies"] = record.safety_copies;
  nlohmann::ordered_json unfinished = nlohmann::ordered_json::object();
  // Each part is written with its own backup, since two interrupted restores may have left the
  // parts half replaced from different backups.
  for (const auto& [part, backup] : record.unfinished) unfinished[std::string(data_part_key(part))] = backup;
  document["unfinished"] = std::move(unfinished);
  document["unfinished_copies"] = record.unfinished_copies;
  document["ended"] = record.ended;
  // Texts that are not UTF-8 are replaced rather than refused: the record is the program's own.
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return platform::write_file_atomic(path, text, platform::FileAccess::OwnerOnly);
}

std::expected<void, std::error_code> clear_restore_record(const fs::path& folder) {
  // The restore record goes first. A stop before the second removal leaves just the kept-copies
  // file, which reads as a restore that ended, not as one cut short.
  if (auto removed = remove_file(record_path(folder)); !removed) return removed;
  return remove_file(kept_path(folder));
}

// Gives nothing when no restore has left a trace, a state with `readable` false when the record is
// damaged, and otherwise the merged state. A kept-copies file that cannot be read counts as none.
std::optional<RestoreUnderWay> restore_under_way(const fs::path& folder) {
  const Stored stored = read_stored(record_path(folder));
  const Stored kept_file = read_stored(kept_path(folder));
  const std::optional<RestoreUnderWay> kept = kept_file.present ? read_kept_copies(kept_file.document) : std::nullopt;
  if (!stored.present) return kept;
  // A damaged record is returned as a state of its own instead of as nothing, so that callers can
  // warn that the data may be half replaced.
  RestoreUnderWay unreadable;
  unreadable.readable = false;
  auto record = read_record(stored.document);
  if (!record) return unreadable;
  // Both stand when a restore stopped between writing one and removing the other.
  if (kept) {
    // Only the volume names are merged. Backup, unfinished parts and `ended` come from the restore
    // record, which says more than the kept-copies file.
    add_missing(record->safety_copies, kept->safety_copies);
    add_missing(record->unfinished_copies, kept->unfinished_copies);
  }
  return record;
}

// Unfinished parts and copies survive into the new record, so a restore of the database alone does
// not forget a half-replaced object storage. If the earlier record was unreadable, both parts are
// marked with an empty backup name, meaning that the source is unknown.
RestoreUnderWay carried_restore_record(const std::optional<RestoreUnderWay>& earlier, std::string backup) {
  RestoreUnderWay record;
  if (earlier && earlier->readable) record = *earlier;
  else if (earlier)
    for (const DataPart part : kParts) record.unfinished[part] = "";
  record.backup = std::move(backup);
  // The earlier record may have ended, but the restore starting now has not.
  record.ended = false;
  record.readable = true;
  return record;
}

// False only for a restore that ended with no unfinished part and no volume left; then neither
// file is needed.
bool restore_record_needed(const RestoreUnderWay& record) {
  return !record.ended || !record.unfinished.empty() || !record.safety_copies.empty() ||
         !record.unfinished_copies.empty();
}

std::expected<void, std::error_code> save_restore_record(const fs::path& folder, const RestoreUnderWay& record) {
  // Each file is written before the other goes: a stop in between leaves both, which read as one.
  if (restore_left_unfinished(record)) {
    // If writing fails, the other file is left alone, so the last state that was saved is still
    // there.
    if (auto written = record_restore_under_way(folder, record); !written) return written;
    return remove_file(kept_path(folder));
  }
  // Reached only when the restore ended with each part whole, so just the volume names are worth
  // keeping. A restore that ended with one copy left moves from the record to the kept-copies file
  // here.
  if (restore_record_needed(record)) {
    if (auto written = write_kept_copies(folder, record); !written) return written;
    return remove_file(record_path(folder));
  }
  return clear_restore_record(folder);
}

std::expected<void, std::error_code> end_restore_record(const fs::path& folder) {
  auto record = restore_under_way(folder);
  // With no record there is nothing to end, and an unreadable one is left as it is, so its warning
  // stays. Both count as success.
  if (!record || !record->readable) return {};
  // Ending does not make the data whole: if parts are still unfinished, the save keeps the restore
  // record, now with `ended` true.
  record->ended = true;
  return save_restore_record(folder, *record);
}

// Decides which file holds the state. An unreadable record counts as unfinished because it cannot
// prove otherwise.
bool restore_left_unfinished(const RestoreUnderWay& record) {
  return !record.readable || !record.ended || !record.unfinished.empty();
}

// Meant for a state for which `restore_left_unfinished` is true. A record that ended with no
// unfinished part would wrongly be described as cut short.
std::string restore_cut_short_text(const RestoreUnderWay& record) {
  if (!record.readable) {
    return fmt::format(
        "A restore of this hub was cut short, and {} that records it cannot be read: its data may be partly replaced. "
        "Run the same `zimbrel restore` again to finish it.",
        kRestoreRecordFile);
  }
  const std::string incomplete = incomplete_copies_text(record.unfinished_copies);
  // Parts are marked before their stores are touched, so an empty list means that the interruption
  // fell before or after the replacement, not during it.
  if (record.unfinished.empty()) {
    std::string text = fmt::format(
        "A restore of this hub from {} was cut short, though not while it was replacing data: the data is whole, but "
        "the hub may be left stopped.",
        record.backup);
    if (!record.safety_copies.empty()) {
      text += fmt::format(" The data from before it is kept in {}: {}.", volume_words(record.safety_copies),
                          removal_advice(record.safety_copies));
    }
    return text + incomplete;
  }
  // One sentence for each backup the parts were being restored from, in the order of the parts.
  std::vector<std::pair<std::string, std::vector<DataPart>>> groups;
  for (const auto& [part, backup] : record.unfinished) {
    // A linear search keeps the groups in the order in which their backups first appear. Both
    // parts from one backup give a single group and the word "data"; two backups give two groups
    // and two sentences, each with its own command.
    const auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == backup; });
    if (found == groups.end()) groups.push_back({backup, {part}});
    else found->second.push_back(part);
  }
  std::vector<std::string> sentences;
  for (const auto& [backup, parts] : groups) {
    const std::string from = backup.empty() ? std::string() : " from " + backup;
    const std::string again =
        backup.empty() ? std::string("the same `zimbrel restore`") : fmt::format("`zimbrel restore {}`", backup);
    // The sentence has no closing full stop, because the text about the copies is attached to the
    // last one.
    sentences.push_back(fmt::format("A restore of this hub{} {}: its {} may be partly replaced. Run {} again to "
                                    "finish it",
                                    from, record.ended ? "did not finish" : "was cut short", parts_words(parts), again));
  }
  std::string text = fmt::format("{}", fmt::join(sentences, ". "));
  // Both endings continue the last sentence, one after a semicolon and one as the alternative to
  // running the restore again.
  if (record.safety_copies.empty()) {
    text += "; no copy of the data it replaced was kept.";
  } else {
    text += fmt::format(", or go back to the data it replaced, kept in {}.", volume_words(record.safety_copies));
  }
  return text + incomplete;
}

std::optional<std::string> kept_copies_text(const RestoreUnderWay& record) {
  // An unreadable record names no volumes that could be relied on, so it gives no text, just as an
  // empty list does.
  if (!record.readable || record.safety_copies.empty()) return std::nullopt;
  return fmt::format("The data from before a restore of this hub from {} is kept in {}: {}.", record.backup,
                     volume_words(record.safety_copies), removal_advice(record.safety_copies));
}

std::expected<std::vector<std::string>, std::string> standing_volumes(const fs::path& folder,
                                                                      const std::vector<std::string>& names) {
  // Without names there would be no filter, and the engine would list each volume it has.
  if (names.empty()) return std::vector<std::string>{};
  // A name filter matches parts of names: the answer is narrowed to the exact names.
  std::vector<std::string> args{"volume", "ls", "-q"};
  // Repeated name filters are alternatives to each other, so one call finds all the names.
  for (const std::string& name : names) {
    args.emplace_back("--filter");
    args.push_back("name=" + name);
  }
  auto listed = run_with_deadline(engine_in_folder(folder, std::move(args)), inspect_deadline());
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->status.success()) return std::unexpected(child_failure_text(*listed));
  std::vector<std::string> known;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) known.emplace_back(platform::trim_ascii(line));
  std::vector<std::string> standing;
  // Walking the requested names keeps their order and drops partial matches: a filter for `hub_a`
  // also lists `old_hub_a2`, which is not equal to it and falls away.
  for (const std::string& name : names)
    if (std::find(known.begin(), known.end(), name) != known.end()) standing.push_back(name);
  return standing;
}

RestoreUnderWay with_standing_copies(const fs::path& folder, RestoreUnderWay record) {
  std::vector<std::string> named = record.safety_copies;
  named.insert(named.end(), record.unfinished_copies.begin(), record.unfinished_copies.end());
  auto standing = standing_volumes(folder, named);
  // If the engine cannot answer, the record stays as it is. Naming a volume that has gone does
  // less harm than forgetting one that still holds data.
  if (!standing) return record;
  const auto keep = [&](std::vector<std::string>& names) {
    std::erase_if(names, [&](const std::string& name) {
      return std::find(standing->begin(), standing->end(), name) == standing->end();
    });
  };
  // Both lists are narrowed from the one answer, so a volume removed by hand is no longer reported
  // or removed again.
  keep(record.safety_copies);
  keep(record.unfinished_copies);
  return record;
}

}  // namespace zimbrel::core
