#include "core/backup/backup_error.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

TEST(EngineFailure, EveryProcessErrorKindIsAFailureOfItsOwn) {
  using Kind = platform::ProcessError::Kind;
  struct Case {
    platform::ProcessError error;
    std::error_code source;
  };
  const std::vector<Case> cases = {
      {{Kind::start, ENOENT, {}}, std::make_error_code(std::errc::no_such_file_or_directory)},
      {{Kind::wait, ECHILD, {}}, std::make_error_code(std::errc::no_child_process)},
      {{Kind::cancelled, 0, {}}, std::make_error_code(std::errc::operation_canceled)},
      // A start or wait failure without its errno is still no success.
      {{Kind::start, 0, {}}, std::make_error_code(std::errc::io_error)},
  };
  for (const auto& c : cases) {
    const BackupError failure = engine_failure("docker", c.error);
    const auto* engine = std::get_if<BackupError::Engine>(&failure.value);
    ASSERT_NE(engine, nullptr) << c.error.text();
    EXPECT_EQ(engine->engine, "docker");
    EXPECT_EQ(engine->source, c.source) << c.error.text();
    EXPECT_EQ(failure.message(), "docker could not be run: " + c.source.message()) << c.error.text();
    EXPECT_EQ(failure.message().find("Success"), std::string::npos) << c.error.text();
  }
  // A run that passed its limit ran: it says which command did not answer, how long it had and what to try.
  const BackupError silent = engine_failure("docker compose exec", {Kind::timed_out, 0, std::chrono::seconds(30)});
  ASSERT_TRUE(std::holds_alternative<BackupError::NoAnswer>(silent.value));
  EXPECT_EQ(silent.message(), "docker compose exec did not answer within 30s; `zimbrel doctor` checks the engine");
}

}  // namespace
}  // namespace zimbrel::core
