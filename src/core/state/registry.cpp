/*
 * Keeps the list of deployments and this device's id in one file of the data folder, and finds and
 * edits the rows of that list. Changes go through update_registry, which locks, reads, edits and
 * saves; plain reads take the lock only when the file looks damaged. A damaged file is not
 * overwritten by an update: load_registry and open_registry_records may set it aside, while
 * read_registry refuses it. Hub rows are matched by hub id first and by folder second, rows of
 * other kinds by path.
 */
#include "core/state/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine/compose.hpp"
#include "core/error_debug.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/profile.hpp"
#include "core/config/secrets.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "platform/unicode_space.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

std::string RegistryError::message() const {
  return std::visit(Overload{
                        [](const NoDataFolder&) {
                          return std::string(
                              "there is no folder to keep the deployment list in: no home folder was found. Set "
                              "ZIMBREL_DATA_DIR to the folder to use");
                        },
                        [](const Io& e) { return e.error.message(); },
                        [](const Busy& e) {
                          // A pid of 0 means the holder is not known, so the sentence leaves the
                          // process out.
                          return e.pid == 0 ? std::string("another zimbrel command is changing the list of "
                                                          "deployments; try again once it has finished")
                                            : fmt::format("another zimbrel command (process {}) is changing the list "
                                                          "of deployments; try again once it has finished",
                                                          e.pid);
                        },
                        [](const Unreadable& e) {
                          return fmt::format("could not read the list of deployments: {}; it was left as it is",
                                             e.what);
                        },
                    },
                    value);
}

std::string RegistrySetAside::warning() const {
  // The path is decoded with replacement characters, so a file name that is not UTF-8 cannot spoil
  // the message.
  return fmt::format("The list of deployments could not be read ({}): it was set aside as {}, and the list starts "
                     "empty.",
                     what, platform::utf8_lossy(copy.native()));
}

std::string RegistryError::debug_text() const {
  return std::visit(Overload{
                        [](const NoDataFolder&) { return std::string("NoDataFolder"); },
                        [](const Io& e) {
                          return debug::record("Io", {{"path", debug::of(e.path)}, {"error", debug::of(e.error)}});
                        },
                        [](const Busy& e) { return debug::record("Busy", {{"pid", std::to_string(e.pid)}}); },
                        [](const Unreadable& e) {
                          return debug::record("Unreadable", {{"path", debug::of(e.path)}, {"what", debug::of(e.what)}});
                        },
                    },
                    value);
}

namespace {

// Device ids and record ids both come from here, with the same alphabet and length.
std::string new_id(platform::RandomSource& random) { return random_string(kIdAlphabet, kIdLength, random); }

// Compares against one fixed path as texts, trailing separators ignored on both sides; nothing
// else is normalised. A caller that needs a canonical comparison canonicalises first.
class FolderMatcher {
 public:
  // Keeps a view and no copy, so the path's text must outlive the matcher. "/srv/hub/" and
  // "/srv/hub" match; "/srv/./hub" does not match either.
  explicit FolderMatcher(std::string_view path) : text_(without_trailing_separators(path)) {}
  bool operator()(std::string_view other) const { return without_trailing_separators(other) == text_; }

 private:
  std::string_view text_;
};

// No data folder means no path. The readers answer that with an empty or new registry, the writers
// with NoDataFolder.
std::optional<fs::path> registry_path(const platform::Environment& env) {
  auto folder = registry_data_folder(env);
  if (!folder) return std::nullopt;
  return *folder / kRegistryFileName;
}

// Reads a whole registry text, handing its records to `take`; what stopped the reading, if anything.
std::optional<records::ReadingError> scan_registry_text(std::string_view text, const records::DeploymentTaker& take) {
  // The fields around the records land in `head` and are dropped. `take` may already have received
  // records when an error turns up further on, so what it gathered counts only if nothing is
  // returned.
  RegistryFile head;
  records::ReadingError error;
  const bool read = records::read_json_document(text, head, error, [&](records::JsonReader& reader, RegistryFile& out) {
    return records::scan_registry_file_json(reader, out, take);
  });
  if (read) return std::nullopt;
  return error;
}

}  // namespace

std::optional<fs::path> registry_data_folder(const platform::Environment& env) { return platform::data_folder(env); }

RegistryFile new_registry(platform::RandomSource& random) {
  RegistryFile file;
  file.version = 1;
  file.device_id = new_id(random);
  return file;
}

// Tries the text as JSON first and falls back to a plain search, so a file cut short or damaged
// elsewhere can still give up its id. The id matters because losing it would make this device look
// like a new one.
std::optional<std::string> salvage_device_id(std::string_view text) {
  // Text that is not UTF-8 is only searched: the JSON reader would replace the bad bytes.
  if (auto value = records::parse_json_value(platform::is_utf8(text) ? text : std::string_view());
      value && value->is_object()) {
    const auto found = value->find("deviceId");
    if (found != value->end() && found->is_string()) {
      const std::string_view id = platform::trim_unicode(found->get_ref<const std::string&>());
      if (!id.empty()) return std::string(id);
    }
  }
  // For a text that breaks off as `"deviceId": "ab12", "depl`, the rest after the key is `:
  // "ab12", "depl`. The first quote opens the value and the second closes it, leaving ab12.
  // Without a closing quote the value runs to the end of the text.
  constexpr std::string_view key = "\"deviceId\"";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + key.size());
  const std::size_t first = rest.find('"');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = rest.substr(first + 1);
  if (const std::size_t second = piece.find('"'); second != std::string_view::npos) piece = piece.substr(0, second);
  piece = platform::trim_unicode(piece);
  // A blank id is as good as none, and one that is not UTF-8 could not be stored in the registry
  // as it stands.
  if (piece.empty() || !platform::is_utf8(piece)) return std::nullopt;
  return std::string(piece);
}

namespace {

// What one read of the registry file found.
struct Sighting {
  // Absent: there is no file. Read: the check accepted the text. Damaged: the file or its content
  // is at fault and may be set aside. Failed: the read met an error that may pass, so the file
  // must stay where it is.
  enum class State { Absent, Read, Damaged, Failed };
  State state = State::Absent;
  platform::FileBytes bytes;                      // what was read, when anything was
  std::optional<platform::FileIdentity> identity;  // of the file the path named then
  std::string what;                               // Damaged and Failed: the file and the fault
};

// Whether the text reads; what is wrong with it when it does not.
using TextCheck = std::function<std::optional<std::string>(std::string_view)>;

// Faults of the file itself, which a second read meets again; any other error may pass.
bool file_at_fault(const std::error_code& error) {
  // A true answer can end with the file being set aside. A refused permission or a device error
  // must give false, since the content behind it may be intact.
  return error == platform::StoredFileErrc::not_regular || error == std::errc::file_too_large ||
         error == std::errc::is_a_directory || error == std::errc::too_many_symbolic_link_levels;
}

Sighting look_at(const fs::path& file, const TextCheck& check) {
  Sighting seen;
  auto bytes = platform::read_file_bytes(file, kRegistryFileLimit);
  // Looked up by path after the read, so it can belong to a file that has just replaced the one
  // read. same_file compares the bytes as well for that case.
  seen.identity = platform::file_identity(file);
  if (!bytes) {
    // A folder in the path that is a file: no registry can be there.
    if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory)
      return seen;
    seen.state = file_at_fault(bytes.error()) ? Sighting::State::Damaged : Sighting::State::Failed;
    seen.what = platform::TextFileError{file, bytes.error(), kRegistryFileLimit}.message();
    return seen;
  }
  // Kept even when the text turns out damaged: the device id is salvaged from these bytes, and
  // same_file compares them.
  seen.bytes = std::move(*bytes);
  // Bytes that are not UTF-8 do not read: a record holding them would be saved back changed.
  if (!platform::is_utf8(seen.bytes.text())) {
    seen.state = Sighting::State::Damaged;
    seen.what = platform::TextFileError{file, std::make_error_code(std::errc::illegal_byte_sequence), 0}.message();
  } else if (auto wrong = check(seen.bytes.text())) {
    seen.state = Sighting::State::Damaged;
    seen.what = fmt::format("{}: {}", platform::utf8_lossy(file.native()), *wrong);
  } else {
    seen.state = Sighting::State::Read;
  }
  return seen;
}

bool same_file(const Sighting& a, const Sighting& b) {
  // Without an identity the answer is no, so a file that could not be identified is not set aside.
  // When neither read got bytes, as with a file over the limit, the identity alone decides.
  return a.identity && a.identity == b.identity && a.bytes.text() == b.bytes.text();
}

RegistryError unreadable(const fs::path& file, std::string what) {
  return RegistryError{RegistryError::Unreadable{file, std::move(what)}};
}

// Declared early for settle_damage; the definition follows save_registry.
std::expected<platform::FileLock, RegistryError> hold_registry(const platform::Environment& env,
                                                               std::chrono::milliseconds wait);

// A first read that found the file damaged, settled under the registry's lock: the same file still
// damaged is set aside; one that reads now replaces `seen`. Fails, leaving the file, when the lock
// cannot be taken, the second read fails, or the file changed and still does not read.
std::expected<std::optional<RegistrySetAside>, RegistryError> settle_damage(const fs::path& file,
                                                                           const platform::Environment& env,
                                                                           std::chrono::milliseconds wait,
                                                                           Sighting& seen, const TextCheck& check) {
  // Refused before the lock is tried: a file that could not be read gives no ground for moving it.
  if (seen.state == Sighting::State::Failed) return std::unexpected(unreadable(file, seen.what));
  if (seen.state != Sighting::State::Damaged) return std::nullopt;
  auto held = hold_registry(env, wait);
  // Reports the fault of the file and not the lock's own error, so the caller hears Unreadable
  // here even when another command holds the lock.
  if (!held) return std::unexpected(unreadable(file, seen.what));
  // Another command may have repaired or moved the file between the first look and the lock.
  // Acting on the first look alone could set aside a good registry.
  Sighting again = look_at(file, check);
  switch (again.state) {
    case Sighting::State::Absent:
    case Sighting::State::Read:
      // The second look ran the same check, so whatever that check fills now matches the new
      // `seen`.
      seen = std::move(again);
      return std::nullopt;
    case Sighting::State::Failed:
      return std::unexpected(unreadable(file, again.what));
    case Sighting::State::Damaged:
      break;
  }
  // Still damaged but no longer the same file: something outside the lock is writing it, so it is
  // left alone.
  if (!same_file(seen, again)) return std::unexpected(unreadable(file, again.what));
  auto copy = platform::set_aside_file(file, kUnreadableSuffix);
  if (!copy) return std::unexpected(unreadable(file, again.what + ", and it could not be set aside"));
  // `seen` stays Damaged, which is what tells registry_from to salvage the device id and
  // open_registry_records to return no records.
  return RegistrySetAside{file, std::move(*copy), std::move(again.what)};
}

// The registry a sighting gives: a damaged file's salvaged device id in a new registry.
RegistryFile registry_from(const Sighting& seen, RegistryFile& parsed, platform::RandomSource& random) {
  // `parsed` is moved from when the state is Read, so the caller must not use it afterwards.
  switch (seen.state) {
    case Sighting::State::Read:
      // The drawn id lives only in the returned registry until a caller saves it; another read
      // before that would draw a different one.
      if (parsed.device_id.empty()) parsed.device_id = new_id(random);
      return std::move(parsed);
    case Sighting::State::Damaged: {
      RegistryFile fresh;
      fresh.version = 1;
      // The new list starts without deployments but keeps the old device id where one can be
      // found.
      fresh.device_id = salvage_device_id(seen.bytes.text()).value_or(std::string());
      if (fresh.device_id.empty()) fresh.device_id = new_id(random);
      return fresh;
    }
    // Both callers turn Failed into an error before they get here, so in practice this branch
    // serves a missing file.
    case Sighting::State::Absent:
    case Sighting::State::Failed:
      break;
  }
  return new_registry(random);
}

TextCheck parse_into(RegistryFile& parsed) {
  // The check holds a reference, so `parsed` must outlive it. A text that fails to parse leaves
  // `parsed` as it was.
  return [&parsed](std::string_view text) -> std::optional<std::string> {
    auto read = records::parse_registry_file(text);
    if (!read) return read.error().to_string();
    parsed = std::move(*read);
    return std::nullopt;
  };
}

}  // namespace

// The registry returned is not written back. After a damaged file was set aside, the new one with
// the salvaged id exists in memory until something saves it.
std::expected<RegistryRead, RegistryError> load_registry(const platform::Environment& env,
                                                         platform::RandomSource& random,
                                                         std::chrono::milliseconds wait) {
  const auto file = registry_path(env);
  if (!file) return RegistryRead{new_registry(random), std::nullopt};
  RegistryFile parsed;
  const TextCheck check = parse_into(parsed);
  Sighting seen = look_at(*file, check);
  // Must come before registry_from: it may replace `seen` with a second look and refill `parsed`
  // through the same check.
  auto aside = settle_damage(*file, env, wait, seen, check);
  if (!aside) return std::unexpected(std::move(aside.error()));
  return RegistryRead{registry_from(seen, parsed, random), std::move(*aside)};
}

// Takes no lock itself, which lets update_registry call it while holding one. A damaged file is an
// error here, so an update cannot replace a list it could not read.
std::expected<RegistryFile, RegistryError> read_registry(const platform::Environment& env,
                                                         platform::RandomSource& random) {
  const auto file = registry_path(env);
  if (!file) return new_registry(random);
  RegistryFile parsed;
  const Sighting seen = look_at(*file, parse_into(parsed));
  if (seen.state == Sighting::State::Damaged || seen.state == Sighting::State::Failed)
    return std::unexpected(unreadable(*file, seen.what));
  return registry_from(seen, parsed, random);
}

// A best-effort read: each failure gives an empty list, so the caller cannot tell it from a
// registry without deployments. Nothing is locked or set aside.
std::vector<DeploymentRecord> read_registry_records(const platform::Environment& env) {
  const auto file = registry_path(env);
  if (!file) return {};
  auto text = platform::read_text_file_bytes(*file, kRegistryFileLimit);
  if (!text) return {};
  auto parsed = records::parse_registry_file(text->text());
  if (!parsed) return {};
  return std::move(parsed->deployments);
}

// Checks and counts the records but keeps the file's bytes in place of parsed rows; for_each
// parses them again as it hands them out.
std::expected<RegistryRecords, RegistryError> open_registry_records(const platform::Environment& env,
                                                                    std::chrono::milliseconds wait) {
  RegistryRecords out;
  const auto file = registry_path(env);
  if (!file) return out;
  std::size_t count = 0;
  const TextCheck check = [&count](std::string_view text) -> std::optional<std::string> {
    // The check can run twice. If the first look counted 3 records before the fault and the second
    // reads 5, a running count would end at 8.
    count = 0;
    auto counted = [&count](DeploymentRecord&) { ++count; };
    if (auto error = scan_registry_text(text, records::DeploymentTaker(counted))) return error->to_string();
    return std::nullopt;
  };
  Sighting seen = look_at(*file, check);
  auto aside = settle_damage(*file, env, wait, seen, check);
  if (!aside) return std::unexpected(std::move(aside.error()));
  out.set_aside_ = std::move(*aside);
  // Covers a missing file and one just set aside: the count stays 0, and the set-aside notice, if
  // there is one, is already stored.
  if (seen.state != Sighting::State::Read) return out;
  out.file_ = std::move(seen.bytes);
  out.count_ = count;
  return out;
}

void RegistryRecords::for_each(const records::DeploymentTaker& take) const {
  // Also keeps the scan off an object that holds no file text, where reading would fail.
  if (count_ == 0) return;
  // The text read whole once already; reading it again cannot fail.
  static_cast<void>(scan_registry_text(file_.text(), take));
}

// Takes no lock. Whoever saves a changed registry must have held the lock since before reading it,
// or another command's change in between is lost.
std::expected<void, RegistryError> save_registry(const RegistryFile& registry, const platform::Environment& env) {
  const auto folder = registry_data_folder(env);
  if (!folder) return std::unexpected(RegistryError{RegistryError::NoDataFolder{}});
  if (auto made = platform::create_folder(*folder); !made)
    return std::unexpected(RegistryError{RegistryError::Io{*folder, made.error()}});
  const std::string text = records::registry_file_text(registry);
  const fs::path file = *folder / kRegistryFileName;
  if (auto written = platform::write_file_atomic(file, text); !written)
    return std::unexpected(RegistryError{RegistryError::Io{file, written.error()}});
  return {};
}

namespace {

// Holds the registry's lock, creating the data folder first.
std::expected<platform::FileLock, RegistryError> hold_registry(const platform::Environment& env,
                                                               std::chrono::milliseconds wait) {
  // The folder has to exist before a lock file can be created in it, so even a first command on a
  // new machine makes it here.
  const auto folder = registry_data_folder(env);
  if (!folder) return std::unexpected(RegistryError{RegistryError::NoDataFolder{}});
  if (auto made = platform::create_folder(*folder); !made)
    return std::unexpected(RegistryError{RegistryError::Io{*folder, made.error()}});
  // The lock sits on a file of its own, since a save replaces the registry file whole.
  const fs::path lock_file = *folder / kRegistryLockFileName;
  auto held = platform::acquire_file_lock(lock_file, "changing the list of deployments", wait);
  if (held) return std::move(*held);
  if (held.error().kind == platform::FileLockError::Kind::Busy)
    return std::unexpected(RegistryError{RegistryError::Busy{held.error().holder_pid}});
  // A lock failure may carry no error code. Operation_canceled stands in for it, so that Io does
  // not print as success.
  const std::error_code error =
      held.error().error ? held.error().error : std::make_error_code(std::errc::operation_canceled);
  return std::unexpected(RegistryError{RegistryError::Io{lock_file, error}});
}

}  // namespace

bool registry_file_exists(const platform::Environment& env) {
  const auto file = registry_path(env);
  if (!file) return false;
  std::error_code ec;
  // The link itself is looked at, so a dangling one counts. A look-up that fails for another
  // reason than a missing entry, such as a refused permission, counts as existing too, because the
  // file may well be there.
  return fs::exists(fs::symlink_status(*file, ec)) || (ec && ec != std::errc::no_such_file_or_directory);
}

// The lock is held from before the read until the return, so two commands cannot both start from
// the same list and drop each other's change.
std::expected<bool, RegistryError> update_registry(const RegistryChange& change, const platform::Environment& env,
                                                   platform::RandomSource& random, std::chrono::milliseconds wait) {
  auto held = hold_registry(env, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  auto read = read_registry(env, random);
  if (!read) return std::unexpected(std::move(read.error()));
  RegistryFile registry = std::move(*read);
  // False from the callback means nothing changed: the file is not written and the caller gets
  // false. Edits made to the registry before that answer are dropped.
  if (!change(registry)) return false;
  if (auto saved = save_registry(registry, env); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

// Answers the stored id when there is one, found without locking in the usual case. Otherwise it
// takes the lock, looks again and stores an id before returning it. `unsaved` is the id the caller
// has drawn already, used when no file exists.
std::expected<std::string, RegistryError> device_id_to_send(std::string_view unsaved,
                                                            const platform::Environment& env,
                                                            platform::RandomSource& random,
                                                            std::chrono::milliseconds wait) {
  const auto file = registry_path(env);
  if (!file) return std::string(unsaved);
  RegistryFile parsed;
  bool absent = false;
  // What the file keeps; nothing when it keeps no id yet: no file, or an empty id.
  const auto kept = [&]() -> std::expected<std::optional<std::string>, RegistryError> {
    // This runs up to twice on the same variable, and leftovers of the first look must not end up
    // in what is saved after the second.
    parsed = RegistryFile{};
    const Sighting seen = look_at(*file, parse_into(parsed));
    absent = seen.state == Sighting::State::Absent;
    switch (seen.state) {
      case Sighting::State::Absent:
        // Turns `parsed` into a complete new registry around the caller's id, ready to be saved
        // under the lock.
        parsed.version = 1;
        parsed.device_id = std::string(unsaved);
        return std::nullopt;
      case Sighting::State::Read:
        // An empty id still leaves the deployments in `parsed`, so the later save adds an id
        // without losing the list.
        if (!parsed.device_id.empty()) return parsed.device_id;
        return std::nullopt;
      case Sighting::State::Damaged:
      case Sighting::State::Failed:
        break;
    }
    return std::unexpected(unreadable(*file, seen.what));
  };
  auto id = kept();
  if (id && !*id) {
    // Stored under the lock before it is answered: two first commands at once send one id. Where
    // no registry can be written at all, the drawn id goes unstored, and the registration that
    // follows says the registry could not be saved.
    const auto unstorable = [&](const RegistryError& error) {
      // Both conditions are needed. A file that exists but cannot be saved is an error, and so is
      // a busy lock, since its holder may be storing a different id right now.
      return absent && (std::holds_alternative<RegistryError::Io>(error.value) ||
                        std::holds_alternative<RegistryError::NoDataFolder>(error.value));
    };
    auto held = hold_registry(env, wait);
    if (!held) {
      if (unstorable(held.error())) return std::string(unsaved);
      return std::unexpected(std::move(held.error()));
    }
    // Another command may have stored its id while this one waited for the lock; that id then wins
    // and `unsaved` is dropped.
    id = kept();
    if (id && !*id) {
      // Empty when the file exists without an id, or when the caller passed none. With no file,
      // `parsed` already carries the caller's id.
      if (parsed.device_id.empty()) parsed.device_id = new_id(random);
      if (auto saved = save_registry(parsed, env); !saved) {
        if (unstorable(saved.error())) return std::string(unsaved);
        return std::unexpected(std::move(saved.error()));
      }
      return parsed.device_id;
    }
  }
  // Reached with an error from either look, or with an id the file keeps. After this test the
  // inner optional holds a value, so both dereferences below are valid.
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(**id);
}

// "/srv/hub//" becomes "/srv/hub". Backslashes are cut as well, whatever the platform, and a path
// of separators alone becomes empty.
std::string_view without_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// The first match in list order wins. The pointer leads into the caller's records and goes stale
// when that list changes.
const DeploymentRecord* registry_record_by_name(std::span<const DeploymentRecord> records, std::string_view name) {
  for (const auto& r : records)
    if (r.name == name) return &r;
  return nullptr;
}

const DeploymentRecord* registry_record_by_name(const RegistryFile& registry, std::string_view name) {
  return registry_record_by_name(std::span(registry.deployments), name);
}

const DeploymentRecord* registry_record_by_path(std::span<const DeploymentRecord> records, std::string_view path) {
  // Trailing separators are cut from the sought path once here and from the path of each record as
  // it is compared.
  const FolderMatcher same(path);
  for (const auto& r : records)
    if (same(r.path)) return &r;
  return nullptr;
}

const DeploymentRecord* registry_record_by_path(const RegistryFile& registry, std::string_view path) {
  return registry_record_by_path(std::span(registry.deployments), path);
}

// The id alone is not enough: a row of another kind that carries it is passed over, and so is a
// row without an id.
DeploymentRecord* registry_row_of_hub(RegistryFile& registry, std::string_view hub_id) {
  for (auto& r : registry.deployments)
    if (r.hub_id && *r.hub_id == hub_id && r.kind == deployment_kind_text(DeploymentKind::Hub)) return &r;
  return nullptr;
}

const DeploymentRecord* registry_row_of_hub(std::span<const DeploymentRecord> records, std::string_view hub_id) {
  for (const auto& r : records)
    if (r.hub_id && *r.hub_id == hub_id && r.kind == deployment_kind_text(DeploymentKind::Hub)) return &r;
  return nullptr;
}

namespace {

bool is_hub_row(const DeploymentRecord& row) { return row.kind == deployment_kind_text(DeploymentKind::Hub); }

// A row of the earlier release that names the folder: its path reaches it, and its own device and
// inode, when it has them, are the folder's.
bool earlier_row_of_folder(const DeploymentRecord& row, const fs::path& folder,
                           const std::optional<FolderIdentity>& identity) {
  if (row.hub_id || !is_hub_row(row) || row.path.empty()) return false;
  // Either the texts match or both paths lead to the same folder, for instance through a link.
  // `identity` is tested first because two empty optionals compare equal, and two missing folders
  // would otherwise match.
  const bool reaches = FolderMatcher(folder.native())(row.path) || (identity && folder_identity(row.path) == identity);
  if (!reaches) return false;
  // A folder deleted and made again at the same path usually has another inode, and the old row
  // must not claim it. A row with only one of the two values fails as well.
  if (row.device || row.inode) return identity && row.device == identity->device && row.inode == identity->inode;
  return true;
}

// One body for the read-only span and the editable vector; the return type takes its constness
// from the rows.
template <typename Rows>
auto find_hub_row_in(Rows& rows, const std::optional<std::string>& hub_id, const fs::path& folder) -> decltype(&rows[0]) {
  // The id is tried on the whole list before a folder is compared, so a hub that moved is found
  // under its old path. Without an id, or when no row carries it, the rows without a hub id are
  // tried by folder.
  if (hub_id)
    for (auto& r : rows)
      if (is_hub_row(r) && r.hub_id == hub_id) return &r;
  const auto identity = folder_identity(folder);
  for (auto& r : rows)
    if (earlier_row_of_folder(r, folder, identity)) return &r;
  return nullptr;
}

}  // namespace

const DeploymentRecord* find_hub_row(std::span<const DeploymentRecord> records, const std::optional<std::string>& hub_id,
                                     const fs::path& folder) {
  return find_hub_row_in(records, hub_id, folder);
}

DeploymentRecord* find_hub_row(RegistryFile& registry, const std::optional<std::string>& hub_id, const fs::path& folder) {
  return find_hub_row_in(registry.deployments, hub_id, folder);
}

// Finds where a registered hub lies now, even after its folder was renamed beside its old place.
// The row needs its hub id, device, inode and path; without one of them nothing is searched.
std::optional<std::string> registered_hub_folder(const DeploymentRecord& row) {
  if (!row.hub_id || !row.device || !row.inode || row.path.empty()) return std::nullopt;
  const FolderIdentity sought{*row.device, *row.inode};
  const auto holds = [&](const std::filesystem::path& folder) {
    // Identity and hub id must both agree. A copied folder carries the same mark under another
    // inode, and a freed inode number can be given to an unrelated folder.
    if (folder_identity(folder) != sought) return false;
    const auto mark = read_hub_mark(folder);
    // A mark that is present decides alone; the hub record is consulted only when there is none.
    if (mark) return *mark == *row.hub_id;
    const auto record = own_hub_record(folder);
    return record && record->id == *row.hub_id;
  };
  // The recorded path is tried first. If /srv/hub was renamed to /srv/hub-old, the loop below
  // finds it among the entries of /srv.
  if (holds(row.path)) return row.path;
  constexpr std::size_t kLooked = 4096;
  std::error_code ec;
  std::size_t seen = 0;
  // Up to 4096 entries are examined, and the count reaching 4097 ends the search, which bounds the
  // cost in a crowded parent folder. An error while listing ends it too, with nothing found.
  for (std::filesystem::directory_iterator it(std::filesystem::path(row.path).parent_path(), ec), end;
       !ec && it != end && ++seen <= kLooked; it.increment(ec))
    if (holds(it->path())) return it->path().string();
  return std::nullopt;
}

// Finds another folder whose row has the same compose project name, since two deployments under
// one name would share a compose project. The folder's own row is left out.
const DeploymentRecord* registry_record_sharing_project(const RegistryFile& registry, std::string_view path) {
  const std::string project = compose_project_name(path);
  const FolderMatcher same(path);
  for (const auto& r : registry.deployments)
    if (r.project == project && !same(r.path)) return &r;
  return nullptr;
}

DeploymentRecord register_deployment(RegistryFile& registry, DeploymentKind kind, std::string name, std::string path,
                                     std::optional<std::string> coord_server, std::optional<std::string> identifier,
                                     const std::string& now, platform::RandomSource& random) {
  DeploymentRecord record;
  record.id = new_id(random);
  record.name = std::move(name);
  // Must come before the next line, which moves `path` away; from there on the code uses
  // record.path.
  record.project = compose_project_name(path);
  record.path = std::move(path);
  record.kind = std::string(deployment_kind_text(kind));
  record.created_at = now;
  record.last_generated_at = now;
  record.coord_server = std::move(coord_server);
  record.identifier = std::move(identifier);
  if (kind == DeploymentKind::Hub) {
    // Ties the row to the folder itself and not just its path, which is what find_hub_row and
    // registered_hub_folder rely on. A folder that cannot be identified leaves device and inode
    // empty.
    record.hub_id = read_hub_mark(record.path);
    if (const auto identity = folder_identity(record.path)) {
      record.device = identity->device;
      record.inode = identity->inode;
    }
  }
  if (kind == DeploymentKind::Hub) {
    if (const DeploymentRecord* earlier = find_hub_row(registry, record.hub_id, record.path)) {
      // Copied before the erase: erase_if shifts rows while it runs, so `earlier` could point at a
      // different row halfway through.
      const std::string replaced = earlier->id;
      std::erase_if(registry.deployments, [&](const DeploymentRecord& r) { return r.id == replaced; });
    }
  } else {
    // A hub row at the same path stays, so the two kinds do not push each other out of the list.
    const FolderMatcher same(record.path);
    std::erase_if(registry.deployments,
                  [&](const DeploymentRecord& r) { return !is_hub_row(r) && same(r.path); });
  }
  // A replaced deployment therefore moves to the end of the list with a new id and a new creation
  // time.
  registry.deployments.push_back(record);
  return record;
}

DeploymentRecord register_hub(RegistryFile& registry, std::string name, std::string path,
                              std::optional<std::string> coord_server, std::optional<std::string> identifier,
                              const std::string& now, platform::RandomSource& random) {
  return register_deployment(registry, DeploymentKind::Hub, std::move(name), std::move(path), std::move(coord_server),
                             std::move(identifier), now, random);
}

bool touch_registry_record(RegistryFile& registry, std::string_view path, const std::optional<std::string>& coord_server,
                           const std::optional<std::string>& identifier, const std::string& now) {
  const fs::path folder{std::string(path)};
  // Looks the row up by the mark in the folder, so a moved hub is still touched. A row's stored
  // path is not updated here.
  DeploymentRecord* own = find_hub_row(registry, read_hub_mark(folder), folder);
  // False lets a caller running inside update_registry skip the save.
  if (own == nullptr) return false;
  own->last_generated_at = now;
  // An absent value means "not given" and keeps what the row holds; it does not clear the field.
  if (coord_server) own->coord_server = coord_server;
  if (identifier) own->identifier = identifier;
  return true;
}

std::size_t remove_registry_records(RegistryFile& registry, std::string_view id) {
  return std::erase_if(registry.deployments, [&](const DeploymentRecord& r) { return r.id == id; });
}

std::expected<bool, RegistryError> forget_deployment(std::string_view id, const platform::Environment& env,
                                                     platform::RandomSource& random) {
  // An id that no row has removes 0 records, so the callback answers false and the file is not
  // rewritten.
  return update_registry([id](RegistryFile& registry) { return remove_registry_records(registry, id) != 0; }, env,
                         random);
}

// The order sets which answer wins: the folder's own row comes before another row with its
// project, and both come before a profile found on disk.
CreateTargetState check_create_target(const RegistryFile& registry, const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  // A status that cannot be read counts as absent, like a missing folder. Links are followed, so a
  // dangling one is absent too.
  if (ec || !fs::exists(status)) return {CreateTargetState::Absent{}};
  const std::string text = folder.string();
  if (const auto* r = registry_record_by_path(registry, text)) return {CreateTargetState::Registered{r->name}};
  if (const auto* r = registry_record_sharing_project(registry, text))
    return {CreateTargetState::SameProject{r->path, r->project}};
  if (has_hub_profile(folder)) return {CreateTargetState::HasHubProfile{}};
  bool not_empty = false;
  fs::directory_iterator entries(folder, ec);
  // Content does not rule the folder out; the flag is passed on for the caller to weigh.
  if (!ec && entries != fs::directory_iterator()) not_empty = true;
  return {CreateTargetState::Available{not_empty}};
}

// Reads the profile of one hub after another from disk until a network matches, so the cost grows
// with the list. A hub whose profile does not load is skipped, and the match is returned as a copy
// that outlives the span.
std::optional<DeploymentRecord> find_hub_by_network(std::span<const DeploymentRecord> records,
                                                    std::string_view network) {
  for (const auto& r : records) {
    if (r.kind != deployment_kind_text(DeploymentKind::Hub)) continue;
    auto profile = load_profile(fs::path(r.path));
    if (profile && profile->config.internal_network == network) return r;
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
