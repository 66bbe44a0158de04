#include "core/bringup/copy_leftovers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/bringup/deregister.hpp"
#include "core/config/secrets.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/platform_services.hpp"
#include "core/restore/restore_record.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "core/state/reporter_seed.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return platform::utf8_lossy(path.native()); }

bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Moves `name` of the folder into the set-aside folder under `as`; answers where it went, nothing
// when it is not there.
std::expected<std::optional<fs::path>, std::string> set_aside(const fs::path& folder, std::string_view name,
                                                              std::string_view as) {
  const fs::path from = folder / name;
  if (!is_there(from)) return std::nullopt;
  const fs::path aside = copied_leftovers_folder(folder);
  for (const fs::path& made : {folder / ".zimbrel", aside})
    if (auto created = platform::create_private_folder(made); !created)
      return std::unexpected(fmt::format("{}: {}", shown(made), created.error().message()));
  auto moved = platform::move_aside(from, aside / as);
  if (!moved) return std::unexpected(fmt::format("{} could not be moved into {}", shown(from), shown(aside)));
  // What is set aside holds the other hub's secrets: its owner alone reads it, also when the copy
  // was made with looser modes.
  std::error_code ec;
  const auto status = fs::symlink_status(*moved, ec);
  if (!ec && (fs::is_regular_file(status) || fs::is_directory(status))) {
    const fs::perms mode = fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(*moved, mode, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", shown(*moved), ec.message()));
  }
  return std::optional<fs::path>(std::move(*moved));
}

// Takes the reporter out of the compose file, then out of the profile, in that order: a stop in
// between leaves a reporter in the profile, which the next run takes out again. Answers whether the
// profile had one that ran.
std::expected<bool, std::string> drop_reporter(const fs::path& folder) {
  auto profile = load_profile(folder);
  if (!profile || !profile->config.reporter || !profile->config.reporter->enabled) return false;
  records::HubConfig config = std::move(profile->config);
  const std::optional<std::string> mesh_host =
      hub_is_meshed(config) ? std::optional<std::string>(config.mesh->host) : std::nullopt;
  if (auto dropped = drop_compose_reporter(folder, *config.reporter, mesh_host); !dropped)
    return std::unexpected(std::move(dropped.error()));
  config.reporter.reset();
  if (auto saved = save_profile(folder, new_hub_profile(std::move(config))); !saved)
    return std::unexpected(fmt::format("{}: {}", shown(folder / kProfileFileName), saved.error().message()));
  return true;
}

// What became of the original's mesh key: mesh.env set aside, the key taken out of the profile.
struct MeshKeyDropped {
  std::optional<fs::path> env;
  bool from_profile = false;
  bool by_login = false;  // the key was granted with a login, which `authorize` asks for again
};

// Sets mesh.env aside, takes the key out of the profile, then writes mesh.env again without it (the
// compose file names it) and its digest in the lock, in that order: a stop between leaves what the
// next run finishes. The sidecar then joins with a key of the copy's own only.
std::expected<MeshKeyDropped, std::string> drop_mesh_key(const fs::path& folder) {
  MeshKeyDropped dropped;
  const fs::path env = folder / kMeshEnvName;
  const auto text = platform::read_file(env, kCredentialsFileLimit);
  if (!text || *text != mesh_env_text("")) {
    auto aside = set_aside(folder, kMeshEnvName, kMeshEnvName);
    if (!aside) return std::unexpected(std::move(aside.error()));
    dropped.env = std::move(*aside);
  }
  auto profile = load_profile(folder);
  if (!profile) return dropped;
  records::HubConfig config = std::move(profile->config);
  if (config.mesh && !config.mesh->auth_key.empty()) {
    dropped.by_login = config.mesh->login.has_value();
    config.mesh->auth_key.clear();
    if (auto saved = save_profile(folder, new_hub_profile(config)); !saved)
      return std::unexpected(fmt::format("{}: {}", shown(folder / kProfileFileName), saved.error().message()));
    dropped.from_profile = true;
  }
  if (!hub_is_meshed(config) || is_there(env)) return dropped;
  // The lock records the keyless file before it is written: while it is missing, no digest tells
  // it from one edited by hand.
  Lock lock = read_lock(folder);
  const std::string keyless = mesh_env_text("");
  if (auto recorded = lock.files.find(std::string(kMeshEnvName));
      recorded != lock.files.end() && recorded->second != sha256_hex(keyless)) {
    recorded->second = sha256_hex(keyless);
    if (auto saved = write_lock(folder, lock); !saved)
      return std::unexpected(fmt::format("{}: {}", shown(lock_path(folder)), saved.error().message()));
  }
  if (auto written = ensure_mesh_env(folder, config); !written)
    return std::unexpected(fmt::format("{}: {}", shown(env), written.error().message()));
  return dropped;
}

// The coordination server's registration a login names: its server, and the hub `self` names, else
// its identifier.
bool same_registration(const HubCredentials& a, const HubCredentials& b) {
  if (platform::trim_unicode(a.server) != platform::trim_unicode(b.server)) return false;
  const auto hub_of = [](const HubCredentials& c) -> std::optional<std::pair<std::string, std::string>> {
    if (!c.envelope.self || !c.envelope.self->hub) return std::nullopt;
    return std::pair(c.envelope.self->organization.value_or(""), *c.envelope.self->hub);
  };
  const auto first = hub_of(a), second = hub_of(b);
  if (first && second) return *first == *second;
  return platform::trim_unicode(a.identifier) == platform::trim_unicode(b.identifier);
}

// A login set aside: hub_credentials.json, or that name with a number after it.
bool is_set_aside_login(std::string_view name) {
  if (name == kCredentialsFileName) return true;
  if (!name.starts_with(kCredentialsFileName) || name.size() < kCredentialsFileName.size() + 2 ||
      name[kCredentialsFileName.size()] != '.')
    return false;
  const std::string_view number = name.substr(kCredentialsFileName.size() + 1);
  return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool holds_copied_login(const fs::path& folder) {
  auto bytes = platform::read_file(hub_credentials_path(folder), kCredentialsFileLimit);
  if (!bytes) return false;
  const fs::path aside = copied_leftovers_folder(folder);
  std::error_code ec;
  if (fs::is_symlink(folder / ".zimbrel", ec) || fs::is_symlink(aside, ec) || !fs::is_directory(aside, ec)) return false;
  auto present = records::parse_hub_credentials(*bytes);
  for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_set_aside_login(it->path().filename().native()) || it->is_symlink(ec)) continue;
    auto kept = platform::read_file(it->path(), kCredentialsFileLimit);
    if (!kept) continue;
    if (*kept == *bytes) return true;
    if (!present) continue;
    if (auto parsed = records::parse_hub_credentials(*kept); parsed && same_registration(*present, *parsed)) return true;
  }
  return false;
}

std::optional<std::string> unmarked_copy_of(const fs::path& folder) {
  if (is_there(folder / kHubMarkFile) || is_there(folder / kHubRecordFile)) return std::nullopt;
  auto marks = compose_file_marks(folder);
  if (!marks || marks->size() != 1) return std::nullopt;
  const std::string& mark = *marks->begin();
  for (const auto& row : read_registry_records()) {
    if (row.hub_id && *row.hub_id != mark) continue;
    const std::string there = registered_hub_folder(row).value_or(row.path);
    if (there.empty() || same_folder(there, folder)) continue;
    const auto record = own_hub_record(there);
    const auto id = read_hub_mark(there);
    if (record && record->id == mark && (!id || *id == mark)) return there;
  }
  return std::nullopt;
}

fs::path copied_leftovers_folder(const fs::path& folder) { return folder / ".zimbrel" / "copied"; }

std::expected<std::vector<std::string>, std::string> drop_copied_leftovers(const fs::path& folder,
                                                                           const HubRecord& original) {
  const auto failed = [&](std::string_view what, const std::string& why) {
    return std::unexpected(fmt::format(
        "this folder is a copy of the hub in {}, and {} could not be set aside: {}. Nothing of that hub's was "
        "touched.",
        original.path, what, why));
  };
  std::vector<std::string> notes;

  auto restore = set_aside(folder, kRestoreRecordFile, "restore.json");
  if (!restore) return failed("the record of its restore", restore.error());
  if (*restore)
    notes.push_back(fmt::format(
        "The record of a restore in this folder was the hub in {}'s and names that hub's volumes: it was set aside "
        "as {}, and none of them is used or removed here.",
        original.path, shown(**restore)));

  auto kept = set_aside(folder, kKeptCopiesFile, "restore_copies.json");
  if (!kept) return failed("the record of the copies its restore kept", kept.error());
  if (*kept)
    notes.push_back(fmt::format(
        "The record of the copies a restore in this folder kept was the hub in {}'s and names that hub's volumes: it "
        "was set aside as {}, and none of them is used or removed here.",
        original.path, shown(**kept)));

  auto credentials = set_aside(folder, kCredentialsFileName, kCredentialsFileName);
  if (!credentials) return failed("its login with the coordination server", credentials.error());
  auto rescued = set_aside(folder, kReporterRescueFolder, "reporter-rescue");
  if (!rescued) return failed("its health reporter's login", rescued.error());
  // The seed's copy of the login goes with it: it is a copy, which the seed makes again from
  // credentials of the copy's own.
  const fs::path seed = reporter_seed_folder(folder);
  std::error_code ec;
  if (!fs::is_symlink(folder / ".zimbrel", ec) && !fs::is_symlink(seed, ec)) {
    fs::remove(seed / kCredentialsFileName, ec);
    if (ec) return failed("its health reporter's login", fmt::format("{}: {}", shown(seed / kCredentialsFileName), ec.message()));
  }
  auto reporter = drop_reporter(folder);
  if (!reporter) return failed("its health reporter", reporter.error());
  auto mesh = drop_mesh_key(folder);
  if (!mesh) return failed("its mesh key", mesh.error());

  if (*credentials || *rescued || *reporter) {
    std::string note = fmt::format("This copy does not use the hub in {}'s login with its coordination server", original.path);
    if (*credentials) note += fmt::format(": it was set aside as {}", shown(**credentials));
    if (*rescued) note += fmt::format("{} {}", *credentials ? ", with its health reporter's in" : ": its health reporter's was set aside as", shown(**rescued));
    note += *reporter ? ". It runs without a health reporter; `zimbrel authorize` gives it a login of its own."
                      : ". `zimbrel authorize` gives it a login of its own.";
    notes.push_back(std::move(note));
  }
  if (mesh->env || mesh->from_profile) {
    std::string note = fmt::format("This copy does not join the mesh with the hub in {}'s key: ", original.path);
    if (mesh->env) note += fmt::format("its mesh.env was set aside as {}", shown(*mesh->env));
    if (mesh->env && mesh->from_profile) note += ", and ";
    if (mesh->from_profile) note += "the key was taken out of its profile";
    note += mesh->by_login || !mesh->from_profile
                ? ". `zimbrel authorize` asks for a key of its own."
                : ". `zimbrel authorize --mesh-key fresh` asks for a key of its own.";
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace zimbrel::core
