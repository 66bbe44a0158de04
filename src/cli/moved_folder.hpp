#pragma once

// A deployment folder moved while a command ran in it: the command's writes after the move are
// refused at the old path, and the command ends saying where the hub went.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/hub_record.hpp"
#include "platform/error_chain.hpp"
#include "platform/file_lock.hpp"

namespace zimbrel::cli {

// The folder a command took the hub's hold in, as the file system knew it then.
class FolderAtStart {
 public:
  FolderAtStart(std::filesystem::path folder, const platform::FileLock& hold);

  // Nothing while the path still reaches that folder; otherwise the command's error: the folder
  // moved (to where the hold's file is now, when that is known), nothing was written at the old
  // path, and `next`, what to run where the hub is now ("Run `{command}` again there." without).
  std::optional<platform::ErrorChain> moved(std::string_view command, std::string_view next = {}) const;

 private:
  std::filesystem::path folder_;
  std::optional<core::FolderIdentity> identity_;
  const platform::FileLock* hold_;
};

}  // namespace zimbrel::cli
