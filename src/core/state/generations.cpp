/*
 * Keeps numbered copies of a hub's profile, compose file and the files of configs/ and secrets/
 * under .zimbrel/generations, and puts one of them back. A save picks a number, fills a new
 * folder, writes a record of four lock fields into it and then removes the oldest copies. A
 * restore takes the same path backwards: files first, then the lock rewritten from the record. The
 * record is what marks a copy as usable, so it is written last on a save and looked for first on a
 * restore. Names from callers pass through one number check before they become a path.
 */
#include "core/state/generations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/state/file_access.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {
namespace fs = std::filesystem;

namespace {

using platform::FileAccess;

// Save and restore both walk these two lists, so a name added here is copied and put back without
// further changes.
constexpr std::string_view kCopiedFiles[] = {"hub_config.yaml", "docker-compose.yaml"};
constexpr std::string_view kCopiedFolders[] = {"configs", "secrets"};

// Leaves the text empty, so that message() falls back to the words of the code.
std::unexpected<GenerationError> failure(std::error_code code) { return std::unexpected(GenerationError{code, {}}); }

// Follows links, and a path that cannot be looked at counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

std::expected<void, std::error_code> copy_whole(const fs::path& from, const fs::path& to, FileAccess access) {
  auto text = platform::read_file(from);
  if (!text) return std::unexpected(text.error());
  return platform::write_file_atomic(to, *text, access);
}

using FilePut = std::function<std::expected<void, std::error_code>(const fs::path&)>;

// Hands each file directly inside `from` to `put`, stopping at the first failure; sub-folders are
// left out.
std::expected<void, std::error_code> each_file(const fs::path& from, const FilePut& put) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // The kind is asked with links followed, so a link to a regular file is handed on as well.
    const bool file = it->is_regular_file(ec);
    if (ec) return std::unexpected(ec);
    if (!file) continue;
    if (auto done = put(it->path()); !done) return done;
  }
  // An increment that fails turns the iterator into the end one, which leaves the loop before its
  // own check can run; without this line a listing cut short would pass as complete.
  if (ec) return std::unexpected(ec);
  return {};
}

// Puts a saved file back at its place in the deployment, with the access that place has.
std::expected<void, std::error_code> restore_file(const fs::path& from, const fs::path& folder,
                                                  const std::string& relative) {
  auto text = platform::read_file(from);
  if (!text) return std::unexpected(text.error());
  return write_deployment_file(folder, relative, *text);
}

}  // namespace

// Accepts decimal digits with at most one plus before them: "12" and "+12" give 12 and "007" gives
// 7, while "", "+", "-5" and "++5" give nothing. A number above the 64-bit range gives nothing
// either, as from_chars reports it out of range.
std::optional<std::uint64_t> generation_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

fs::path generations_root(const fs::path& folder) { return folder / ".zimbrel" / "generations"; }

// Since a valid name is digits and perhaps a plus, it holds no slash or dots, and the result is
// always directly inside the generations folder. The name is used as written, so "7" and "007" are
// different folders; whether the folder exists is left to the caller.
std::optional<fs::path> generation_folder(const fs::path& folder, std::string_view name) {
  if (!generation_number(name)) return std::nullopt;
  return generations_root(folder) / std::string(name);
}

std::vector<std::string> list_generations(const fs::path& folder) {
  std::vector<GenerationEntry> found = generation_folder_entries(generations_root(folder));
  // Compared as numbers, since as text "10" would come before "9". Different spellings of one
  // number, such as "007" and "7", are ordered by name to keep the result stable.
  std::sort(found.begin(), found.end(), [](const GenerationEntry& a, const GenerationEntry& b) {
    return std::tie(a.number, a.name) < std::tie(b.number, b.name);
  });
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& entry : found) names.push_back(std::move(entry.name));
  return names;
}

std::string GenerationError::message() const { return text.empty() ? code.message() : text; }

std::expected<std::string, GenerationError> save_generation(const fs::path& folder, std::uint64_t number) {
  // Checked before the first folder is made, so that nothing is created at a path the deployment
  // has left.
  if (auto there = require_deployment_folder(folder); !there) return failure(there.error());
  for (const auto& private_folder : {folder / ".zimbrel", generations_root(folder)}) {
    if (auto made = platform::create_private_folder(private_folder); !made) return failure(made.error());
  }
  // The name is the time, or one above the highest name there when that is higher (a clock set
  // back, a folder from elsewhere), so that names follow the order they were taken in. The folder
  // is made anew: a name another writer took meanwhile is passed over.
  std::string name;
  fs::path target;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t next = number;
    for (const auto& entry : generation_folder_entries(generations_root(folder))) {
      // One pass is enough in whatever order the entries come. With number 100 and entries 90, 120
      // and 130, next goes to 121 and then 131; an entry equal to next also pushes it up by one.
      if (entry.number >= next) {
        // Adding one to the highest value would wrap to 0 and put the new copy before all others.
        if (entry.number == std::numeric_limits<std::uint64_t>::max()) {
          return std::unexpected(GenerationError{std::make_error_code(std::errc::value_too_large),
                                                 "no generation number above the ones kept is left"});
        }
        next = entry.number + 1;
      }
    }
    name = std::to_string(next);
    target = *generation_folder(folder, name);
    if (::mkdir(target.c_str(), 0700) == 0) break;
    // Only a name that is already taken leads to another round, which lists the folder again and
    // so moves past it. After 101 tries, or on a different error, the save fails.
    if (errno != EEXIST || attempt >= 100) return failure(platform::last_os_error());
  }
  if (auto made = platform::create_private_folder(target); !made) return failure(made.error());
  for (auto file : kCopiedFiles) {
    // A file the hub does not have is left out of the copy and is no error.
    if (!is_file(folder / file)) continue;
    if (auto copied = copy_whole(folder / file, target / file, FileAccess::OwnerOnly); !copied) {
      return failure(copied.error());
    }
  }
  for (auto sub : kCopiedFolders) {
    if (!is_folder(folder / sub)) continue;
    if (auto made = platform::create_private_folder(target / sub); !made) return failure(made.error());
    const auto copy = [&](const fs::path& file) {
      return copy_whole(file, target / sub / file.filename(), FileAccess::OwnerOnly);
    };
    if (auto copied = each_file(folder / sub, copy); !copied) return failure(copied.error());
  }
  const Lock lock = read_lock(folder);
  // History is not part of the record, so a later restore leaves the lock's history as it stands
  // then.
  const Record record{lock.layout, lock.generated_by, lock.files, lock.pins};
  std::string text;
  try {
    text = records::write_generation_record_json(record).dump(2);
  } catch (const std::exception&) {
    throw std::logic_error("a record always serializes");
  }
  // Written after the copies: a save that stops earlier leaves a folder without a record, which
  // restore_generation refuses.
  if (auto written = platform::write_file_atomic(target / kGenerationRecordName, text, FileAccess::OwnerOnly);
      !written) {
    return failure(written.error());
  }
  // The oldest go, but never the one just taken nor the one the newest history entry names.
  std::vector<std::string> spared{name};
  if (!lock.history.empty() && lock.history.back().files && *lock.history.back().files != name) {
    const std::string& named = *lock.history.back().files;
    // The name comes from the lock, so it takes a place only when it is a valid number and its
    // folder still exists.
    if (auto path = generation_folder(folder, named); path && is_folder(*path)) spared.push_back(named);
  }
  auto names = list_generations(folder);
  std::erase_if(names, [&](const std::string& other) { return std::ranges::find(spared, other) != spared.end(); });
  // The spared copies count towards the limit. kGenerationsKept must be at least 2, the most that
  // can be spared, or this unsigned subtraction wraps.
  const std::size_t room = kGenerationsKept - spared.size();
  // Names run from oldest to newest, so the front goes: with 5 others and room for 3, indexes 0
  // and 1 are removed. Adding room to i, rather than subtracting it from the size, keeps the test
  // right when there are fewer names than room. A removal that fails does not fail the save.
  for (std::size_t i = 0; i + room < names.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(generations_root(folder) / names[i], ignored);
  }
  return name;
}

std::optional<std::uint32_t> read_generation_record(const fs::path& folder, std::string_view name,
                                                    const records::HubConfig& config) {
  auto generation = generation_folder(folder, name);
  if (!generation) return std::nullopt;
  auto text = platform::read_text_file(*generation / kGenerationRecordName, kLockFileLimit);
  if (!text) return std::nullopt;
  auto record = records::parse_generation_record(*text);
  if (!record) return std::nullopt;
  // The layout is judged against the saved folder, not the live one, with the recorded layout
  // passed along.
  return detect_hub_layout(*generation, record->layout, config);
}

// Works in place and is not undone on failure: an error midway leaves the files already put back,
// and the lock as it was, because the lock is written last.
std::expected<void, GenerationError> restore_generation(const fs::path& folder, std::string_view name) {
  auto generation = generation_folder(folder, name);
  if (!generation || !is_file(*generation / kGenerationRecordName)) {
    return std::unexpected(GenerationError{std::make_error_code(std::errc::no_such_file_or_directory),
                                           fmt::format("there is no copy of this hub's files named {}", name)});
  }
  // A record that is too large or not UTF-8 would put changed names into the lock: nothing is
  // restored from it.
  auto record_text = platform::read_text_file(*generation / kGenerationRecordName, kLockFileLimit);
  if (!record_text && (record_text.error().not_utf8() || record_text.error().too_large())) {
    return std::unexpected(GenerationError{record_text.error().error, record_text.error().message()});
  }
  for (auto file : kCopiedFiles) {
    // A file missing from the copy leaves the hub's present one untouched, unlike in the folders
    // below, where files the copy lacks are removed.
    if (!is_file(*generation / file)) continue;
    if (auto copied = restore_file(*generation / file, folder, std::string(file)); !copied) {
      return failure(copied.error());
    }
  }
  for (auto sub : kCopiedFolders) {
    const fs::path here = folder / sub;
    const fs::path saved = *generation / sub;
    std::error_code ec;
    // Files are removed from the hub's own folder, never from one a link leads to.
    if (fs::is_symlink(here, ec)) return failure(make_error_code(platform::StoredFileErrc::linked));
    fs::directory_iterator it(here, ec);
    // A folder that is not there has nothing to remove, so the error of opening it is passed over.
    if (!ec) {
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error) || kind_error) continue;
        std::error_code look;
        // With a.yaml and b.yaml in configs/ and only a.yaml saved, b.yaml is removed here and
        // a.yaml is overwritten further down. When the copy has no such folder at all, every
        // regular file listed here goes.
        const bool held = fs::exists(fs::symlink_status(saved / it->path().filename(), look)) && !look;
        if (held) continue;
        std::error_code removed;
        fs::remove(it->path(), removed);
        if (removed) return failure(removed);
      }
    }
    if (!is_folder(saved)) continue;
    // Saved copies are all owner-only, so the access is worked out again from the relative path:
    // secrets/access.json stays owner-only, while files in configs/ become readable to containers
    // again. The slash matters, as the access rules split the path on it.
    const auto put_back = [&](const fs::path& file) {
      return restore_file(file, folder, fmt::format("{}/{}", sub, file.filename().string()));
    };
    if (auto copied = each_file(saved, put_back); !copied) return failure(copied.error());
  }
  Record record;
  if (auto text = platform::read_text_file(*generation / kGenerationRecordName, kLockFileLimit)) {
    if (auto parsed = records::parse_generation_record(*text)) record = std::move(*parsed);
  }
  // Read afresh so that only the four recorded fields change and the rest of the lock is kept.
  Lock lock = read_lock(folder);
  lock.layout = record.layout;
  lock.generated_by = record.generated_by;
  lock.files = std::move(record.files);
  lock.pins = std::move(record.pins);
  if (auto written = write_lock(folder, lock); !written) return failure(written.error());
  return {};
}

}  // namespace zimbrel::core
