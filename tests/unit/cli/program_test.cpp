/*
 * Covers how the program ends: which exit code an error chain gets, how the error line is written,
 * and how a command runs on the worker thread. CapturedStream replaces stderr with a terminal or a
 * pipe, and the error line is coloured only for the terminal, so it has to be built while the
 * capture is in place. One test starts the built binary; the others call the functions directly.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/engine/engine_failures.hpp"
#include "core/create/create_error.hpp"
#include "platform/runtime.hpp"
#include "support/test_paths.hpp"
#include "unit/cli/hostile_text.hpp"
#include "unit/platform/capture.hpp"

using zimbrel::cli::Command;
using zimbrel::cli::CommandResult;
using zimbrel::cli::ErrorChain;
using zimbrel::core::AppAuthorizationError;
using zimbrel::core::CreateError;
using zimbrel::core::HubAuthorizationError;
using zimbrel::testing::CapturedStream;
using Kind = zimbrel::testing::CapturedStream::Kind;
namespace cli = zimbrel::cli;
namespace core = zimbrel::core;

namespace {

// Runs the binary through the shell and returns its stdout; stderr is thrown away. The arguments
// are pasted into the command as they are, so the shell splits them.
std::string run(const std::string& args) {
  std::string command = std::string(ZIMBREL_BINARY) + " " + args + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  // fgets reads at most 255 characters at a time, so a longer line arrives in pieces that are
  // joined again.
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

TEST(Startup, VersionNamesTheRelease) { EXPECT_EQ(run("--version"), "zimbrel 0.20.0\n"); }

// Docker trouble gives 3, a bad folder or bad answers 2, missing keys and failed authorizations 4,
// and the remaining failures 1.
TEST(ExitCode, EveryCreationVariantHasItsCode) {
  struct Case {
    CreateError error;
    int code;
  };
  const std::vector<Case> cases{
      {{CreateError::Docker{"the daemon is not answering"}}, 3},
      {{CreateError::Folder{"/x is not empty"}}, 2},
      {{CreateError::Answers{"--name is missing"}}, 2},
      {{CreateError::NoMeshKey{}}, 4},
      {{CreateError::EngineNoMeshKey{}}, 4},
      {{CreateError::Authorization{{HubAuthorizationError::Cancelled{}}}}, 4},
      {{CreateError::AppAuthorization{{AppAuthorizationError::Declined{}}}}, 4},
      {{CreateError::Write{std::make_error_code(std::errc::no_space_on_device)}}, 1},
      {{CreateError::StartFailed{}}, 1},
      {{CreateError::ApplyFailed{"compose up failed"}}, 1},
      {{CreateError::Clone{{zimbrel::core::CheckoutError::NoGit{"tarrow"}}}}, 1},
  };
  // Ties the table to the variant: a new alternative fails here until a row is added for it. Only
  // the number is compared, so a row listed twice in place of another would not be noticed.
  ASSERT_EQ(cases.size(), std::variant_size_v<CreateError::Value>);
  for (const auto& c : cases) {
    auto chain = ErrorChain::from(c.error);
    EXPECT_EQ(cli::exit_code_for(chain), c.code) << c.error.debug_text();
    // Callers add context on the way up, and the code must still be found behind it.
    EXPECT_EQ(cli::exit_code_for(chain.context("creating /srv/hub")), c.code)
        << "a context in front keeps the code: " << c.error.debug_text();
  }
}

TEST(ExitCode, AnyOtherErrorIsOne) {
  EXPECT_EQ(cli::exit_code_for(ErrorChain("the registry could not be read")), 1);
  // Wrapped in a CreateError, an authorization failure gives 4; on its own it falls back to 1.
  EXPECT_EQ(cli::exit_code_for(ErrorChain::from(HubAuthorizationError{HubAuthorizationError::Expired{}})), 1)
      << "an authorization error outside a creation error is not one";
}

TEST(ErrorLine, TwoSpacesMarkAndTheChain) {
  ErrorChain error("running docker", {"No such file or directory", "deeper"});
  std::string on_terminal;
  {
    // The block ends this capture before the pipe capture below takes over the same stream.
    CapturedStream capture(STDERR_FILENO, Kind::Terminal);
    on_terminal = cli::error_line(error);
    capture.finish();
  }
  EXPECT_EQ(on_terminal, "  \x1b[31m\u2717\x1b[0m running docker: No such file or directory: deeper");
  CapturedStream capture(STDERR_FILENO, Kind::Pipe);
  EXPECT_EQ(cli::error_line(error), "  \u2717 running docker: No such file or directory: deeper");
}

// When a message ends its first line with a colon and output follows, the last line of that output
// joins the statement and the earlier lines are printed dimmed above it, without the blank ones.
// In the first case the two container lines go on top and the port error ends up behind "could not
// be recreated:". A message without such an opening line keeps its line breaks.
TEST(ErrorLine, TheErrorIsTheLastLineAndWhatTheEngineSaidComesBeforeItDim) {
  struct Case {
    ErrorChain error;
    std::string written;
  };
  const Case cases[] = {
      // A statement that introduces the engine's output takes its last line, the real error.
      {ErrorChain("`db` could not be recreated:\n Container pb-b3-db-1  Running\n\n Container pb-b3-db-1  Error\n"
                  "Error response from daemon: port is already allocated\n"),
       "  \x1b[2m   Container pb-b3-db-1  Running\x1b[0m\n"
       "  \x1b[2m   Container pb-b3-db-1  Error\x1b[0m\n"
       "  \x1b[31m\u2717\x1b[0m `db` could not be recreated: Error response from daemon: port is already allocated"},
      // A cause that introduces what a job printed; a message of the program's own keeps its lines.
      {ErrorChain("nothing was updated", {"`verify` failed in `pimsel`:\nverify: checking\nverify: bad key"}),
       "  \x1b[2m  verify: checking\x1b[0m\n"
       "  \x1b[31m\u2717\x1b[0m nothing was updated: `verify` failed in `pimsel`: verify: bad key"},
      {ErrorChain("not yet.\n\nUse a hub."), "  \x1b[31m\u2717\x1b[0m not yet.\n\nUse a hub."},
      {ErrorChain("top", {"a", "b"}), "  \x1b[31m\u2717\x1b[0m top: a: b"},
  };
  for (const auto& c : cases) {
    CapturedStream capture(STDERR_FILENO, Kind::Terminal);
    const std::string line = cli::error_line(c.error);
    capture.finish();
    EXPECT_EQ(line, c.written);
  }
}

// The first case carries only the engine's words and gets the explanation added. The second
// already has it as a cause, and it must not appear twice. The third is a different failure and
// gets none.
TEST(ErrorLine, AnEngineFailureThatSaysLittleGetsItsMeaningOnce) {
  const std::string refused =
      "failed to create network lab_default: Error response from daemon: could not find an available, "
      "non-overlapping IPv4 address pool among the defaults to assign to the network";
  // Built from the constant, so rewording the explanation does not break the test.
  const std::string explained = "docker compose up failed: " + refused + ": " + std::string(core::kNoAddressPoolLeft);
  struct Case {
    ErrorChain error;
    std::string written;
  };
  const Case cases[] = {
      {ErrorChain("docker compose up failed:\n Network lab_default  Creating\n" + refused + "\n"),
       "  \u2717 " + explained},
      {ErrorChain("docker compose up failed:\n" + refused, {std::string(core::kNoAddressPoolLeft)}),
       "  \u2717 " + explained},
      {ErrorChain("docker compose up failed:\nError response from daemon: port is already allocated"),
       "  \u2717 docker compose up failed: Error response from daemon: port is already allocated"},
  };
  for (const auto& c : cases) {
    CapturedStream capture(STDERR_FILENO, Kind::Pipe);
    const std::string line = cli::error_line(c.error);
    // Keeps only the last line, since the first case also prints a progress line above it. Without
    // a newline rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    const std::string last = line.substr(line.rfind('\n') + 1);
    EXPECT_EQ(last, c.written) << line;
  }
}

TEST(ErrorLine, WhatACauseQuotesNeverDrivesTheTerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    const ErrorChain error("reading the manifest", {"the server said " + hostile.text});
    CapturedStream capture(STDERR_FILENO, Kind::Terminal);
    const std::string line = cli::error_line(error);
    // The program's own colours are escape sequences too, so they are removed first; whatever
    // remains would have come from the quoted text.
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(zimbrel::testing::without_own_colours(line))) << hostile.name;
    // The text still has to be shown, not dropped, to count as harmless.
    EXPECT_NE(line.find("reading the manifest: the server said a"), std::string::npos) << hostile.name << ": " << line;
  }
}

// Success writes nothing at all. A failure writes its line with a newline at the end, and the code
// follows the same rules as exit_code_for.
TEST(RunAndReport, WritesOneErrorLineAndAnswersTheCode) {
  struct Case {
    Command command;
    int code;
    std::string written;
  };
  std::vector<Case> cases;
  cases.push_back({[]() -> CommandResult { return {}; }, 0, ""});
  cases.push_back({[]() -> CommandResult { return std::unexpected(ErrorChain("top", {"a", "b"})); }, 1,
                   "  \u2717 top: a: b\n"});
  cases.push_back({[]() -> CommandResult {
                     return std::unexpected(ErrorChain::from(CreateError{CreateError::Docker{"not installed"}}));
                   },
                   3, "  \u2717 Docker is not ready: not installed\n"});
  for (auto& c : cases) {
    CapturedStream capture(STDERR_FILENO, Kind::Pipe);
    EXPECT_EQ(cli::run_and_report(c.command), c.code);
    EXPECT_EQ(capture.finish(), c.written);
  }
}

// The command fills local variables through references. They are read only after
// run_on_worker_thread has returned the command's code, so the command is finished by then.
TEST(WorkerThread, NamedZimbrelWithA16MiBStackAndARuntime) {
  std::string name;
  size_t stack = 0;
  bool pool_answered = false;
  int code = cli::run_on_worker_thread([&]() -> CommandResult {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attributes;
    // Fills the attributes of the running thread; they have to be destroyed afterwards to release
    // what the call allocated.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // The task goes to the runtime's pool, and get waits for its answer, so this passes only if
    // the runtime is up while the command runs.
    auto task = zimbrel::platform::spawn([] { return 41 + 1; });
    pool_answered = task.get() == 42;
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(name, "zimbrel");
  // At least 16 * 1024 * 1024 = 16777216 bytes; a larger stack is accepted.
  EXPECT_GE(stack, 16u * 1024 * 1024);
  EXPECT_TRUE(pool_answered);
}

// A thrown exception is a fault in the program and not an ordinary error. It is caught on the
// worker, its text still reaches stderr, and the code is 1.
TEST(WorkerThread, AFaultEndsWithOneAndNoErrorLine) {
  CapturedStream capture(STDERR_FILENO, Kind::Pipe);
  int code = cli::run_on_worker_thread([]() -> CommandResult { throw std::logic_error("a lock always serializes"); });
  auto written = capture.finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(written.find("a lock always serializes"), std::string::npos) << written;
  // The cross marks errors that a command returned, so it must be absent here.
  EXPECT_EQ(written.find("\u2717"), std::string::npos) << written;
}

TEST(WorkerThread, ErrorCodeComesBackToTheMainThread) {
  CapturedStream capture(STDERR_FILENO, Kind::Pipe);
  int code = cli::run_on_worker_thread([]() -> CommandResult {
    return std::unexpected(ErrorChain::from(CreateError{CreateError::NoMeshKey{}}).context("creating hub"));
  });
  EXPECT_EQ(code, 4);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves the rest of the message open.
  EXPECT_EQ(capture.finish().rfind("  \u2717 creating hub: The hub was accepted, but no mesh key", 0), 0u);
}

TEST(ContextOperations, PutTheirTextInFront) {
  // One failure is passed through each helper, so the rows differ only in the text put in front.
  std::expected<void, std::error_code> failed = std::unexpected(std::make_error_code(std::errc::permission_denied));
  struct Case {
    std::expected<void, ErrorChain> result;
    std::string text;
  };
  const Case cases[] = {
      {cli::with_resolving_context(failed, "/srv/hub"), "resolving /srv/hub: Permission denied"},
      {cli::with_creating_context(failed, "/srv/hub"), "creating /srv/hub: Permission denied"},
      {cli::with_hosting_name_context(failed, "wendle"),
       "`wendle` cannot be hosted under the name it gives itself: Permission denied"},
      {cli::with_opening_context(failed, "/tmp/c.yaml"), "opening /tmp/c.yaml: Permission denied"},
      {cli::with_path_context(failed, "/home/a/.local/bin"), "/home/a/.local/bin: Permission denied"},
      {cli::with_fixed_context(failed, "running docker"), "running docker: Permission denied"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().alternate_text(), c.text);
  }
  std::expected<int, ErrorChain> fine = 5;
  // A success passes through with its value, and the context text is not used.
  EXPECT_EQ(cli::with_fixed_context(fine, "unused").value(), 5);
}


}  // namespace
