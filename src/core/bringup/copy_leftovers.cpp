#include "core/bringup/copy_leftovers.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/bringup/deregister.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/platform_services.hpp"
#include "core/restore/restore_record.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_access.hpp"
#include "core/state/profile.hpp"
#include "core/state/reporter_seed.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"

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

}  // namespace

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

  if (*credentials || *rescued || *reporter) {
    std::string note = fmt::format("This copy does not use the hub in {}'s login with its coordination server", original.path);
    if (*credentials) note += fmt::format(": it was set aside as {}", shown(**credentials));
    if (*rescued) note += fmt::format("{} {}", *credentials ? ", with its health reporter's in" : ": its health reporter's was set aside as", shown(**rescued));
    note += *reporter ? ". It runs without a health reporter; `zimbrel authorize` gives it a login of its own."
                      : ". `zimbrel authorize` gives it a login of its own.";
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace zimbrel::core
