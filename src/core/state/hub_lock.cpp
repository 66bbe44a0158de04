/*
 * Takes the file lock that lets one command at a time change a hub, and words the failures of
 * doing so. hold_hub makes the lock's folder if needed, waits for the lock, and then, holding it,
 * clears temporary files that an interrupted holder left behind. The FileLock it returns is the
 * hold itself, so the caller keeps it for as long as it changes the hub. Each failure becomes one
 * alternative of HubLockError, which message() turns into text.
 */
#include "core/state/hub_lock.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"
#include "core/state/file_access.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

std::string HubLockError::message() const {
  return std::visit(
      Overload{
          [](const Busy& e) {
            // The cast drops fractions: a wait of 1500 ms reads "1 second", and 500 ms reads "0
            // seconds".
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.waited).count();
            // Process 0 stands for a holder that is not known. The command's text was supplied by
            // another process, so escape sequences are taken out before it reaches a terminal.
            const std::string holder =
                e.pid == 0 ? std::string("another zimbrel command")
                           : fmt::format("`{}` (process {})",
                                         e.command.empty() ? std::string("zimbrel") : platform::strip_escape_sequences(e.command),
                                         e.pid);
            return fmt::format(
                "{} is changing this hub, and it was still at it after {} second{}. Run this command again when "
                "it has finished. Nothing was changed.",
                holder, seconds, seconds == 1 ? "" : "s");
          },
          [](const Io& e) {
            return fmt::format("could not take {} to change this hub alone: {}",
                               platform::utf8_lossy(e.path.native()), e.error.message());
          },
          [](const Cancelled&) {
            return std::string("cancelled while waiting for another zimbrel command to finish with this hub");
          },
      },
      value);
}

std::expected<platform::FileLock, HubLockError> hold_hub(const fs::path& folder, std::string_view command,
                                                         std::chrono::milliseconds wait, std::stop_token stop) {
  const fs::path path = folder / kHubLockFile;
  // A folder that is not there is not made to hold it.
  if (auto made = create_deployment_subfolder(folder, path.parent_path().lexically_relative(folder)); !made)
    return std::unexpected(HubLockError{HubLockError::Io{path.parent_path(), made.error()}});
  // Everything below the check of `held` relies on this: temporary files may be removed only under
  // the lock, or those of a command still writing would go too. The removals' results are dropped,
  // so a failed cleanup does not cost the caller the lock.
  auto held = platform::acquire_file_lock(path, command, wait, std::move(stop));
  if (held) {
    // A holder that was cut short can have left the temporary files of its writes: any in the
    // program's own folders, and beside its own files in the hub's folder, which may hold others.
    const fs::path own_folders[] = {folder / "secrets", folder / "overrides", folder / "facts", folder / "configs",
                                    folder / ".zimbrel"};
    (void)platform::remove_stale_temporary_siblings(own_folders);
    const fs::path top[] = {folder};
    // In the hub's own folder only leftovers beside these names are removed, unlike the folders
    // above, which are cleared without a list of names.
    constexpr std::string_view own_files[] = {"hub_config.yaml",      "hub_lock.json",
                                              "docker-compose.yaml",  "docker-compose.yaml.bak",
                                              "hub_credentials.json", "hub_credentials.deregistered.json",
                                              "reporter.json",        "mesh.env"};
    (void)platform::remove_stale_temporary_siblings(top, own_files);
    return std::move(*held);
  }
  auto& failed = held.error();
  switch (failed.kind) {
    case platform::FileLockError::Kind::Busy:
      // `wait` is the limit the caller gave, not a measured time; the message shows it as the time
      // waited.
      return std::unexpected(HubLockError{HubLockError::Busy{std::move(failed.holder), failed.holder_pid, wait}});
    case platform::FileLockError::Kind::Cancelled:
      return std::unexpected(HubLockError{HubLockError::Cancelled{}});
    case platform::FileLockError::Kind::Io:
      break;
  }
  return std::unexpected(HubLockError{HubLockError::Io{path, failed.error}});
}

}  // namespace zimbrel::core
