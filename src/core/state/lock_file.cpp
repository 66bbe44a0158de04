/*
 * Reads and writes a hub's lock and works out from it whether the hub's files still fit the
 * current layout. One look at the file sorts it into absent, read, damaged or failed, and that
 * state decides whether callers get the real lock, a default one, or a default one with the
 * reason. Changes follow one path: read the lock, alter it in memory, then write it whole, and the
 * write looks at the file again and refuses to replace one it cannot read. A damaged file is moved
 * aside only while this process already holds the hub. The layout checks take the recorded number
 * first and fall back on the compose file.
 */
#include "core/state/lock_file.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/state/hub_lock.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "records/json_documents.hpp"
#include "records/yaml.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {
namespace fs = std::filesystem;

namespace {

// The number a set-aside copy's name carries after the suffix: 0 for the bare suffix.
std::optional<unsigned> set_aside_number(std::string_view name) {
  // The rest after the suffix must be a dot and a plain decimal number without a leading zero, so
  // each number has one spelling: the bare suffix gives 0 and ".2" gives 2, while ".", ".0", ".02"
  // and ".2a" give nothing. A number too large for unsigned is refused as well.
  const std::string base = std::string(kLockFileName) + std::string(kLockSetAsideSuffix);
  if (!name.starts_with(base)) return std::nullopt;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return 0u;
  if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.front() == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size() || value == 0) return std::nullopt;
  return value;
}

// Moves the damaged lock, byte for byte, to the first free set-aside name; answers where it went.
std::optional<fs::path> set_aside(const fs::path& folder) {
  return platform::set_aside_file(lock_path(folder), kLockSetAsideSuffix);
}

// Stands in wherever no lock could be read, so callers get a usable value. That it is not a
// recorded lock shows only in the other fields of LockReading.
Lock default_lock() {
  Lock lock;
  lock.version = 1;
  return lock;
}

// The change answers whether it altered anything. On false nothing is written and the call still
// counts as a success.
template <class Change>
std::expected<void, std::error_code> change_lock(const fs::path& folder, Change&& change) {
  Lock lock = read_lock(folder);
  if (!change(lock)) return {};
  return write_lock(folder, lock);
}

}  // namespace

fs::path lock_path(const fs::path& folder) { return folder / kLockFileName; }

// Sorted by number and not by name, so ".10" comes after ".2" and the last element has the highest
// number. A listing error ends the loop without throwing and keeps what was found so far.
std::vector<fs::path> set_aside_locks(const fs::path& folder) {
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto number = set_aside_number(name)) found.emplace_back(*number, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [number, path] : found) out.push_back(std::move(path));
  return out;
}

namespace {

// What one read of a lock file found.
struct LockSighting {
  // Damaged means a fault in the file itself, Failed an error that may be gone on the next try.
  // Only Damaged can lead to the file being set aside.
  enum class State { Absent, Read, Damaged, Failed };
  State state = State::Absent;
  Lock lock;
  std::string bytes;
  // Taken even when the bytes could not be read, so that two looks at a file that is, say, too
  // large can still be matched.
  std::optional<platform::FileIdentity> identity;
  std::string what;  // Damaged and Failed: the file and the fault
  std::error_code error;
};

LockSighting look_at_lock(const fs::path& file) {
  LockSighting seen;
  auto bytes = platform::read_file_bytes(file, kLockFileLimit);
  seen.identity = platform::file_identity(file);
  if (!bytes) {
    seen.error = bytes.error();
    std::error_code ec;
    // symlink_status does not follow links, so a link to nothing counts as an entry. The read then
    // reports no such file although something lies there, which makes it Damaged and not Absent.
    const bool entry = fs::exists(fs::symlink_status(file, ec));
    if ((seen.error == std::errc::no_such_file_or_directory && !entry) || seen.error == std::errc::not_a_directory)
      return seen;
    // Faults of the file itself, which a second read meets again (a link to nothing among them); any
    // other error may pass.
    const bool at_fault = seen.error == std::errc::no_such_file_or_directory ||
                          seen.error == platform::StoredFileErrc::not_regular ||
                          seen.error == std::errc::file_too_large || seen.error == std::errc::is_a_directory ||
                          seen.error == std::errc::too_many_symbolic_link_levels;
    seen.state = at_fault ? LockSighting::State::Damaged : LockSighting::State::Failed;
    seen.what = platform::TextFileError{file, seen.error, kLockFileLimit}.message();
    return seen;
  }
  seen.bytes = std::string(bytes->text());
  // Checked before parsing, so the two kinds of damage carry different codes:
  // illegal_byte_sequence for bad UTF-8, invalid_argument for text that does not parse. write_lock
  // passes these codes on to its caller.
  if (!platform::is_utf8(seen.bytes)) {
    seen.state = LockSighting::State::Damaged;
    seen.error = std::make_error_code(std::errc::illegal_byte_sequence);
    seen.what = platform::TextFileError{file, seen.error, kLockFileLimit}.message();
  } else if (auto lock = records::parse_hub_lock(seen.bytes)) {
    seen.state = LockSighting::State::Read;
    seen.lock = std::move(*lock);
  } else {
    seen.state = LockSighting::State::Damaged;
    seen.error = std::make_error_code(std::errc::invalid_argument);
    seen.what = fmt::format("{}: {}", platform::utf8_lossy(file.native()), lock.error().to_string());
  }
  return seen;
}

// Moves the lock or the message out of the sighting, so the sighting must not be used afterwards.
LockReading reading_of(const fs::path& folder, LockSighting& seen) {
  switch (seen.state) {
    case LockSighting::State::Read:
      return {std::move(seen.lock), std::nullopt, std::nullopt};
    case LockSighting::State::Absent: {
      // No lock: a damaged one set aside earlier and not replaced since still counts.
      auto copies = set_aside_locks(folder);
      return {default_lock(), copies.empty() ? std::nullopt : std::optional(copies.back()), std::nullopt};
    }
    case LockSighting::State::Damaged:
    case LockSighting::State::Failed:
      break;
  }
  // The file is still in place here, so the message goes in the unreadable field and no set-aside
  // path is given.
  return {default_lock(), std::nullopt, std::move(seen.what)};
}

}  // namespace

LockReading read_lock_reading(const fs::path& folder) {
  const fs::path file = lock_path(folder);
  LockSighting seen = look_at_lock(file);
  if (seen.state != LockSighting::State::Damaged) return reading_of(folder, seen);
  // Set aside only under the hold this process has on the hub (taken again, it answers at once and
  // holds nothing of its own), and only the file read first, still damaged. A reader without the
  // hold leaves the file to the command that holds the hub.
  auto hold = hold_hub(folder, "zimbrel", std::chrono::milliseconds(0));
  // No hold means the hub could not be had at once. A hold that owns means this call has just
  // taken it, so the running command did not have it before. Either way the file stays and the
  // first look is reported.
  if (!hold || hold->owns()) return reading_of(folder, seen);
  // The first look may have come before another process finished its work, so the file is read
  // again under the hold before anything is moved.
  LockSighting again = look_at_lock(file);
  if (again.state != LockSighting::State::Damaged) return reading_of(folder, again);
  // Both identity and bytes must match the first look. A file that was replaced in between, even
  // by another damaged one, is reported but not moved.
  if (!again.identity || again.identity != seen.identity || again.bytes != seen.bytes) return reading_of(folder, again);
  auto copy = set_aside(folder);
  // If the move fails, the lock is reported as unreadable, just as without the hold.
  if (!copy) return reading_of(folder, again);
  LockReading moved{default_lock(), std::move(copy), std::nullopt};
  // Tells a copy set aside by this very call from one that an earlier call left, which reading_of
  // reports through the same path field.
  moved.moved = true;
  return moved;
}

// Drops the reasons, so the result may be the default lock standing in for an unreadable file.
// Callers that write it back rely on the check in write_lock to keep that file from being
// replaced.
Lock read_lock(const fs::path& folder) { return read_lock_reading(folder).lock; }

std::expected<void, std::error_code> write_lock(const fs::path& folder, const Lock& lock) {
  std::string text;
  try {
    text = records::lock_text(lock);
  } catch (const std::exception&) {
    // A lock that does not serialize is treated as a programming error and thrown, not returned as
    // an error code. Nothing on disk has been touched by then.
    throw std::logic_error("a lock always serializes");
  }
  // What stays unread is never replaced unread.
  if (const LockSighting there = look_at_lock(lock_path(folder));
      there.state == LockSighting::State::Damaged || there.state == LockSighting::State::Failed) {
    return std::unexpected(there.error);
  }
  if (auto there = require_deployment_folder(folder); !there) return there;
  return platform::write_file_atomic(lock_path(folder), text);
}

std::expected<std::vector<std::string>, std::error_code> record_generated_files_in_lock(
    const fs::path& folder, std::uint32_t layout, const std::map<std::string, std::string>& files) {
  Lock lock = read_lock(folder);
  lock.version = 1;
  // Must come before the recorded files are cleared, since it compares the old record with the new
  // set: with a and b recorded and b and c generated, a is stale. The list is returned only once
  // the new record is written, and nothing is deleted here.
  std::vector<std::string> stale = stale_generated_files(lock.files, files);
  lock.layout = layout;
  lock.generated_by = ZIMBREL_VERSION;
  lock.files.clear();
  for (const auto& [path, text] : files) lock.files.emplace(path, sha256_hex(text));
  if (auto written = write_lock(folder, lock); !written) return std::unexpected(written.error());
  return stale;
}

std::expected<void, std::error_code> set_last_entry_files(const fs::path& folder, std::string_view files) {
  // With an empty history there is no entry to change, so nothing is written and the call
  // succeeds.
  return change_lock(folder, [&](Lock& lock) {
    if (lock.history.empty()) return false;
    lock.history.back().files = std::string(files);
    return true;
  });
}

std::expected<void, std::error_code> set_last_entry_backup(const fs::path& folder, std::string_view backup) {
  return change_lock(folder, [&](Lock& lock) {
    if (lock.history.empty()) return false;
    lock.history.back().backup = std::string(backup);
    return true;
  });
}

std::expected<void, std::error_code> add_lock_checkout(const fs::path& folder, std::string_view service) {
  // emplace reports false for a service already in the set, which skips the write.
  return change_lock(folder, [&](Lock& lock) { return lock.checkouts.emplace(service).second; });
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, where the plain cast would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ImageInspector engine_image_inspector() {
  return [](std::span<const std::pair<std::string, std::string>> pairs) { return inspect_images_at_once(pairs); };
}

// Works in two passes: first what the inspection reports for each container, then the lock's pins
// on top, so a pin with a digest wins over the inspected image. The inspector is passed in, so
// another source can take the engine's place.
std::map<std::string, Pin> running_image_pins(const Lock& lock, const records::HubConfig& config,
                                              const ImageInspector& inspect) {
  const auto containers = hub_container_images(config);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(containers.size());
  for (const auto& c : containers) pairs.emplace_back(c.host, c.image);

  std::map<std::string, Pin> services;
  for (const auto& identity : inspect(pairs)) {
    Pin pin{identity.image, std::nullopt};
    if (!identity.repo_digests.empty()) {
      const std::string& first = identity.repo_digests.front();
      const auto at = first.rfind('@');
      // Keeps what follows the last '@': "repo/app@sha256:ab" becomes "sha256:ab". Text without
      // '@' is kept whole, and an image with no repository digest gets a pin without one.
      pin.digest = at == std::string::npos ? first : first.substr(at + 1);
    }
    services.insert_or_assign(identity.name, std::move(pin));
  }
  for (const auto& [container, pin] : lock.pins) {
    if (!pin.digest) continue;
    // A pin counts only while the config still names the same image for that container. If app:1
    // is pinned and the config now says app:2, the inspected result stays. A matching pin is added
    // even if the inspection gave nothing for its container.
    const bool matches = std::any_of(containers.begin(), containers.end(), [&](const ContainerImage& c) {
      return c.host == container && c.image == pin.image;
    });
    if (matches) services.insert_or_assign(container, pin);
  }
  return services;
}

std::expected<bool, std::error_code> refresh_hub_lock(const fs::path& folder, const records::HubConfig& config,
                                                      std::string_view reason, std::uint64_t at,
                                                      const ImageInspector& inspect) {
  Lock lock = read_lock(folder);
  lock.version = 1;
  auto services = running_image_pins(lock, config, inspect);
  // Only the newest entry is compared, and its reason and time play no part. Going from one set of
  // images to another and back therefore adds an entry each time, while an unchanged set adds none
  // and answers false.
  if (!lock.history.empty() && lock.history.back().services == services) return false;
  lock.history.push_back(Entry{at, std::string(reason), std::move(services), std::nullopt, std::nullopt});
  // The oldest entries are at the front, so the surplus is cut there and the entry just added
  // survives.
  if (lock.history.size() > kHistoryLimit) {
    lock.history.erase(lock.history.begin(),
                       lock.history.begin() + static_cast<std::ptrdiff_t>(lock.history.size() - kHistoryLimit));
  }
  if (auto written = write_lock(folder, lock); !written) return std::unexpected(written.error());
  return true;
}

// Each level is the layout a hub reaches through that step, so a hub at 5 still has 6 and 7 before
// it. The order must stay ascending, as the filters below keep it in the lists and messages they
// build.
std::vector<LayoutStep> layout_steps() {
  return {
      {2, "ricker runs beside Tarrow, in place of its reaper", {}},
      {3, "Tarrow and ricker share a socket, and Tarrow knows its services and hook agents apart", {}},
      {4, "every service follows the major release these files are written for, not `latest`", {}},
      {5, "the compose file names the exact build of every image, and only an update moves it", {}},
      {6, "every service writes its own config and prepares its own database, on the releases that do", {}},
      {7, "Coffrel and Postrel follow their 5 releases: providers and logins are set up in the client", {}},
  };
}

namespace {

// Gives null for a node that is not a mapping as well as for a missing key. The pointer leads into
// the given node, so the parsed document must outlive it.
const records::YamlNode* mapping_value(const records::YamlNode& node, std::string_view key) {
  if (node.kind != records::YamlNode::Kind::Mapping) return nullptr;
  for (const auto& entry : node.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, std::error_code> read_compose_file(const fs::path& folder) {
  return platform::read_file(folder / "docker-compose.yaml");
}

// A recorded layout is taken as it is. Without one the compose file can only tell 1, 2 and 3
// apart, and 3 is also the answer when tarrow is off, absent from the file, or the YAML does not
// parse. A compose file that cannot be read counts as the current layout.
std::uint32_t detect_hub_layout(const fs::path& folder, std::optional<std::uint32_t> recorded,
                                const records::HubConfig& config) {
  if (recorded) return *recorded;
  auto text = read_compose_file(folder);
  if (!text) return kCurrentLayout;
  const auto& tarrow = hub_service_by_name(config, "tarrow");
  if (!tarrow.enabled || !tarrow.image) return 3;
  auto document = records::parse_yaml(*text);
  if (!document) return 3;
  const auto* services = mapping_value(*document, "services");
  if (services == nullptr || services->kind != records::YamlNode::Kind::Mapping) return 3;
  if (mapping_value(*services, tarrow.host) == nullptr) return 3;
  const auto* ricker = mapping_value(*services, tarrow.host + "-ricker");
  // Traced by what is there: tarrow without a ricker service is 1, ricker without the bind
  // variable in its environment is 2, and with it 3.
  if (ricker == nullptr) return 1;
  const auto* environment = mapping_value(*ricker, "environment");
  if (environment == nullptr) return 2;
  return mapping_value(*environment, "RICKER_INTERNAL_BIND") != nullptr ? 3 : 2;
}

std::vector<LayoutStep> unfinished_update_steps(const fs::path& folder) {
  const Lock lock = read_lock(folder);
  std::vector<LayoutStep> out;
  for (auto& step : layout_steps()) {
    // A recorded level that matches no step in the table is passed over.
    if (std::find(lock.unfinished.begin(), lock.unfinished.end(), step.level) != lock.unfinished.end()) {
      out.push_back(std::move(step));
    }
  }
  return out;
}

namespace {

std::vector<LayoutStep> steps_above(std::uint32_t level) {
  std::vector<LayoutStep> out;
  for (auto& step : layout_steps()) {
    if (step.level > level) out.push_back(std::move(step));
  }
  return out;
}

std::string joined_texts(const std::vector<LayoutStep>& steps) {
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += "; ";
    out += step.text;
  }
  return out;
}

}  // namespace

// If the lock is unreadable its layout is missing too, and the compose file decides.
std::vector<LayoutStep> pending_layout_steps(const fs::path& folder, const records::HubConfig& config) {
  return steps_above(detect_hub_layout(folder, read_lock(folder).layout, config));
}

std::optional<std::string> outdated_files_refusal(const fs::path& folder, const records::HubConfig& config) {
  // Read once, so every check below judges the same state. The order matters: an unreadable or
  // set-aside lock comes back as a default one with no unfinished steps, so those two cases must
  // be answered before the lock's contents are used.
  const LockReading reading = read_lock_reading(folder);
  if (reading.set_aside) {
    return fmt::format(
        "this hub's {} could not be read and was set aside as {}, so what it recorded (the files' layout, "
        "pinned images, frozen services, unfinished update steps and history) is not known. Repair that "
        "copy and move it back to {}, or remove it to start a new record. Nothing was changed.",
        kLockFileName, reading.set_aside->string(), kLockFileName);
  }
  if (reading.unreadable) {
    return fmt::format(
        "this hub's {} could not be read ({}), so what it recorded (the files' layout, pinned images, frozen "
        "services, unfinished update steps and history) is not known; it was left as it is. Run this command again "
        "once nothing else works on this hub. Nothing was changed.",
        kLockFileName, *reading.unreadable);
  }
  std::vector<LayoutStep> unfinished;
  for (auto& step : layout_steps()) {
    const auto& levels = reading.lock.unfinished;
    if (std::find(levels.begin(), levels.end(), step.level) != levels.end()) unfinished.push_back(std::move(step));
  }
  // Comes before the layout check, so a hub with both unfinished and pending steps is told about
  // the unfinished update.
  if (!unfinished.empty()) {
    return fmt::format(
        "this hub's last update did not finish ({}): commands it still has to run failed. Run `zimbrel "
        "update` again, which runs them first. Nothing was changed.",
        joined_texts(unfinished));
  }
  // With layout 5 recorded, the message names steps 6 and 7, joined by "; ". An empty list means
  // no refusal, and the caller may go on.
  auto pending = steps_above(detect_hub_layout(folder, reading.lock.layout, config));
  if (!pending.empty()) {
    return fmt::format(
        "this hub's files are from an earlier Zimbrel ({}), and what is generated now only works with the "
        "releases it was written for. Run `zimbrel update` first: it rewrites the files and moves the "
        "services together, and keeps a copy of the files as they are. Nothing was changed.",
        joined_texts(pending));
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
