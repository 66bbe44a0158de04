#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/state/profile_error.hpp"
#include "platform/error_chain.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

// Backing up a hub, and the steps restore shares with it.
struct BackupError {
  struct NotAHub {
    std::filesystem::path folder;
  };
  struct Profile {
    ProfileError error;
  };
  struct Target {
    std::filesystem::path path;
    std::error_code source;
  };
  struct TargetInsideData {};
  struct Engine {
    std::string engine;
    std::error_code source;  // why the program could not be started
  };
  struct Step {
    std::string step;
    std::string detail;
  };
  struct DatabaseNotReady {
    std::uint64_t seconds;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  // An engine command that did not end within its limit, and was killed.
  struct NoAnswer {
    std::string command;
    std::chrono::milliseconds limit;
  };
  // A backup that failed after its folder was made: the failure, and what became of the folder.
  struct Unfinished {
    std::filesystem::path folder;
    std::error_code removal;                  // why the folder could not be removed; none when it was
    std::shared_ptr<const BackupError> cause;  // never null
  };
  using Value = std::variant<NotAHub, Profile, Target, TargetInsideData, Engine, Step, DatabaseNotReady, Io, NoAnswer,
                             Unfinished>;
  Value value;

  std::string message() const;
  // The operating system's error of Target, Engine and Io; nothing otherwise (an Unfinished
  // backup's text shows its cause's and its removal's whole).
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

// An engine program that could not be started, waited for or let finish: the process error's errno,
// std::errc::operation_canceled when cancelled; never no error. Past its deadline: NoAnswer.
BackupError engine_failure(std::string engine, const platform::ProcessError& error);

}  // namespace zimbrel::core
