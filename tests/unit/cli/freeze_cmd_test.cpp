/*
 * Runs the freeze and unfreeze commands against a scratch copy of a hub and checks what they print
 * and what they leave in its lock file. capture takes over both output streams around one command
 * and returns its result with the two texts. The tests hold the commands to one split: words for
 * people go to standard error and JSON goes to standard output. A failed command prints nothing
 * itself and hands its message back in the result. Earlier freezes are set up by writing the lock
 * directly, without going through the command.
 */
#include "cli/freeze_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/generate/freeze.hpp"
#include "core/state/lock_file.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/platform/capture.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";
// The bytes are the UTF-8 form of the check mark U+2713, after an indent of two spaces.
const std::string kOk = "  \xE2\x9C\x93 ";

struct Outcome {
  CommandResult result;
  std::string out;
  std::string err;
};

// The captures end in the reverse order of their start, error stream first. Both texts are taken
// only after the command has returned, so nothing it prints is lost.
Outcome capture(const std::function<CommandResult()>& run) {
  CapturedStream out(STDOUT_FILENO, CapturedStream::Kind::Pipe);
  CapturedStream err(STDERR_FILENO, CapturedStream::Kind::Pipe);
  CommandResult result = run();
  std::string err_text = err.finish();
  return {std::move(result), out.finish(), std::move(err_text)};
}

class FreezeCommand : public ::testing::Test {
 protected:
  // The commands write a lock file beside the profile, so they work on a copy and the shared test
  // data stays as it is.
  void SetUp() override { fs::copy_file(kFixture / "hub_config.yaml", hub_.path / "hub_config.yaml"); }

  FreezeArgs args(std::vector<std::string> services) const {
    return FreezeArgs{Target{hub_.path.string(), std::nullopt}, std::move(services)};
  }
  // Reads the lock, adds one entry and writes it back, so repeated calls add up; a second call for
  // the same name replaces its time. A failed assertion in here ends this helper only, not the
  // test that called it.
  void freeze_earlier(const std::string& name, std::uint64_t at) const {
    records::Lock lock = core::read_lock(hub_.path);
    lock.version = 1;
    lock.frozen.insert_or_assign(name, records::Frozen{at});
    ASSERT_TRUE(core::write_lock(hub_.path, lock).has_value());
  }

  // Holding the hub looks for leftover runs; the stand-in engine answers that nothing is left.
  zimbrel::testing::FakeEngine engine_;
  zimbrel::testing::ScratchFolder hub_;
};

const std::string kFreezeHint =
    "  Nothing was changed or restarted: a hub runs exact builds anyway, and now `zimbrel update` leaves these alone "
    "until `zimbrel unfreeze`.\n";
const std::string kUnfreezeHint = "  Nothing was fetched or restarted. `zimbrel update` moves them when you want.\n";

TEST_F(FreezeCommand, FreezeTwiceSaysAlreadyFrozen) {
  const Outcome first = capture([&] { return run_freeze(args({"tarrow"}), false); });
  ASSERT_TRUE(first.result.has_value()) << first.result.error().alternate_text();
  EXPECT_EQ(first.out, "");
  // Asking for tarrow also freezes tarrow-ricker, and the message names both.
  EXPECT_EQ(first.err, "\n" + kOk + "Frozen: tarrow, tarrow-ricker.\n" + kFreezeHint + "\n");

  // Freezing again is a success with its own wording, whereas unfreezing when nothing is frozen
  // counts as a failure.
  const Outcome second = capture([&] { return run_freeze(args({"tarrow"}), false); });
  ASSERT_TRUE(second.result.has_value()) << second.result.error().alternate_text();
  EXPECT_EQ(second.err, "\n" + kOk + "Already frozen.\n" + kFreezeHint + "\n");
}

TEST_F(FreezeCommand, JsonListsEveryFreezeOfTheHub) {
  freeze_earlier("pimsel", 1700000000);
  const Outcome run = capture([&] { return run_freeze(args({"db"}), true); });
  ASSERT_TRUE(run.result.has_value()) << run.result.error().alternate_text();
  EXPECT_EQ(run.err, "");
  const auto frozen = core::frozen_services(hub_.path);
  ASSERT_EQ(frozen.size(), 2u);
  // The command sets this time itself while it runs, so the expected text takes it from the lock.
  // pimsel was not asked for, yet it is listed with its old time, and the names come out in order.
  const std::uint64_t db_at = frozen.at("db").at;
  EXPECT_EQ(run.out, "{\n  \"db\": {\n    \"at\": " + std::to_string(db_at) +
                         "\n  },\n  \"pimsel\": {\n    \"at\": 1700000000\n  }\n}\n");
}

TEST_F(FreezeCommand, UnfreezeReportsWhatItReleased) {
  freeze_earlier("pimsel", 5);
  freeze_earlier("db", 6);
  // redis is not frozen, but that is no error as long as another named service is released; the
  // message leaves it out.
  const Outcome text = capture([&] { return run_unfreeze(args({"pimsel", "redis"}), false); });
  ASSERT_TRUE(text.result.has_value()) << text.result.error().alternate_text();
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "\n" + kOk + "Released: pimsel.\n" + kUnfreezeHint + "\n");

  freeze_earlier("gateway", 7);
  // An empty list of services releases whatever is still frozen. The first call took pimsel out,
  // so db and the newly added gateway remain.
  const Outcome json = capture([&] { return run_unfreeze(args({}), true); });
  ASSERT_TRUE(json.result.has_value()) << json.result.error().alternate_text();
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "[\n  \"db\",\n  \"gateway\"\n]\n");
  EXPECT_TRUE(core::frozen_services(hub_.path).empty());
}

TEST_F(FreezeCommand, FailuresEndTheCommandWithTheirText) {
  struct Case {
    std::string what;
    bool freeze;
    std::vector<std::string> services;
    std::string message;
  };
  const Case cases[] = {
      {"unfreeze with nothing frozen", false, {}, "nothing here is frozen"},
      {"unfreeze of a known service that is not frozen", false, {"pimsel"}, "nothing here is frozen"},
      {"freeze of a service the hub does not run", true, {"wendle"}, "this hub runs no service called `wendle`"},
      {"unfreeze of a service the hub does not run", false, {"nobody"}, "this hub runs no service called `nobody`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failure looks the same in both modes: asking for JSON does not put an error document on
    // standard output.
    for (bool json : {false, true}) {
      const Outcome run =
          capture([&] { return c.freeze ? run_freeze(args(c.services), json) : run_unfreeze(args(c.services), json); });
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().alternate_text(), c.message);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
    }
  }
  // Holds after all eight runs: a refused command does not create a lock file.
  EXPECT_FALSE(fs::exists(hub_.path / "hub_lock.json"));
}

TEST_F(FreezeCommand, AFolderWithoutAHubIsRefused) {
  zimbrel::testing::ScratchFolder empty;
  // With no services named, the missing hub is what ends the command, and the folder gains no lock
  // file.
  const Outcome run = capture([&] { return run_freeze(FreezeArgs{Target{empty.path.string(), std::nullopt}, {}}, false); });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().alternate_text(), empty.path.string() + " does not hold a deployment");
  EXPECT_FALSE(fs::exists(empty.path / "hub_lock.json"));
}

}  // namespace
}  // namespace zimbrel::cli
