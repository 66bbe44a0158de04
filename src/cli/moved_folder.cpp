/*
 * Detects that a command's folder was moved while it ran, by comparing the folder's identity taken
 * at construction with the one its path has now, and words the error that ends the command.
 */
#include "cli/moved_folder.hpp"

#include <fmt/format.h>


namespace zimbrel::cli {

namespace fs = std::filesystem;

// Only the address of the hold is kept, so the lock must outlive this object.
FolderAtStart::FolderAtStart(fs::path folder, const platform::FileLock& hold)
    : folder_(std::move(folder)), identity_(core::folder_identity(folder_)), hold_(&hold) {}

std::optional<platform::ErrorChain> FolderAtStart::moved(std::string_view command, std::string_view next) const {
  // Without an identity from the start there is nothing to compare, so no move is reported.
  if (!identity_ || core::folder_identity(folder_) == identity_) return std::nullopt;
  // The hold's file went with the folder: ".zimbrel/hub.lock" below where the hub is now.
  std::string now;
  if (auto lock = hold_->current_path()) {
    // Two levels up from the lock file is the hub; it is named only if its identity matches too.
    const fs::path hub = lock->parent_path().parent_path();
    if (core::folder_identity(hub) == identity_) now = fmt::format(", and the hub is now at {}", hub.string());
  }
  const std::string again = next.empty() ? fmt::format("Run `{}` again there.", command) : std::string(next);
  return platform::ErrorChain(fmt::format(
      "{} was moved while `{}` ran{}. Nothing was written at the old path; what was written before the move went "
      "with the folder. {}",
      folder_.string(), command, now, again));
}

}  // namespace zimbrel::cli
