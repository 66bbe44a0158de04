#pragma once

// One command at a time changes a hub: a command that reads, changes and writes the hub's lock or
// profile holds .zimbrel/hub.lock in the hub's folder while it does. Another waits a while for it,
// then stops and names the command that holds the hub.

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/file_lock.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kHubLockFile = ".zimbrel/hub.lock";
inline constexpr std::chrono::milliseconds kHubLockWait = std::chrono::seconds(30);

struct HubLockError {
  struct Busy {
    std::string command;  // the holder's, "" when it has not said yet
    long pid = 0;
    std::chrono::milliseconds waited{0};
  };
  struct Io {
    std::filesystem::path path;
    std::error_code error;
  };
  struct Cancelled {};
  std::variant<Busy, Io, Cancelled> value;

  std::string message() const;
};

// Holds the hub in `folder` for `command` (such as "zimbrel freeze") until the answer goes.
std::expected<platform::FileLock, HubLockError> hold_hub(const std::filesystem::path& folder, std::string_view command,
                                                         std::chrono::milliseconds wait = kHubLockWait,
                                                         std::stop_token stop = {});

}  // namespace zimbrel::core
