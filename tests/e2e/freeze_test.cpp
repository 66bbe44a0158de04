// `freeze` and `unfreeze` run as the built program on a hub folder made from a fixture profile:
// what they print, what the lock holds afterwards, and the frozen row of `status`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// The service names expected below, such as `tarrow-ricker` and `rustfs_init`, come from the
// profile in this folder, so a change there changes these tests.
const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";
// The marks are spelled as UTF-8 bytes, so comparing them does not depend on how the compiler
// reads the source file.
const std::string kOk = "  \xE2\x9C\x93 ";
const std::string kFail = "  \xE2\x9C\x97 ";
const std::string kDash = "\xE2\x80\x94";
const std::string kFreezeHint =
    "  Nothing was changed or restarted: a hub runs exact builds anyway, and now `zimbrel update` leaves these alone "
    "until `zimbrel unfreeze`.\n";

// Each test gets a fresh hub with a profile and credentials but no lock. A lock appears only when
// a command or the test itself writes one, and the refusal test relies on that.
class FreezeHub : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("hub");
    fs::copy_file(kFixture / "hub_config.yaml", hub_ / "hub_config.yaml");
    fs::copy_file(kFixture / "hub_credentials.json", hub_ / "hub_credentials.json");
  }
  // Reads the file anew at each call, so a test sees the state after the latest command. The
  // result is not const, so `[]` on a missing key gives null and the comparison fails instead of
  // being undefined.
  nlohmann::json lock() const { return nlohmann::json::parse(slurp(hub_ / "hub_lock.json")); }

  // Its destructor removes the folder tree with the hub in it, so the tests need no clean-up of
  // their own.
  Sandbox box_;
  fs::path hub_;
};

TEST_F(FreezeHub, FreezeShowsInStatusUntilUnfrozen) {
  auto problem = engine_problem();
  ASSERT_FALSE(problem) << *problem;

  const RunResult first = box_.zimbrel({"freeze", "--service", "tarrow", hub_.string()});
  ASSERT_TRUE(first.ok()) << first.describe();
  // The text for people goes to stderr. Stdout stays empty unless `--json` is given.
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "\n" + kOk + "Frozen: tarrow, tarrow-ricker.\n" + kFreezeHint + "\n");
  const auto at = lock()["frozen"]["tarrow"]["at"].get<std::uint64_t>();
  // Freezing `tarrow` alone also froze `tarrow-ricker`, and one command gives both the same time.
  EXPECT_EQ(lock()["frozen"]["tarrow-ricker"]["at"], at);

  // This time the hub is found from the working folder instead of an argument.
  const RunResult second = box_.zimbrel({"freeze", "--service", "tarrow"}, in_folder(hub_));
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.err, "\n" + kOk + "Already frozen.\n" + kFreezeHint + "\n");
  // Freezing again keeps the first time, so the row in `status` goes on telling since when.
  EXPECT_EQ(lock()["frozen"]["tarrow"]["at"], at);

  const RunResult status = box_.zimbrel({"status", hub_.string()});
  ASSERT_TRUE(status.ok()) << status.describe();
  EXPECT_NE(status.err.find("  frozen "), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("tarrow, tarrow-ricker since "), std::string::npos) << status.err;
  EXPECT_NE(status.err.find(" " + kDash + " `zimbrel unfreeze` releases\n"), std::string::npos) << status.err;

  const RunResult released = box_.zimbrel({"unfreeze", hub_.string()});
  ASSERT_TRUE(released.ok()) << released.describe();
  EXPECT_EQ(released.err, "\n" + kOk +
                              "Released: tarrow, tarrow-ricker.\n  Nothing was fetched or restarted. `zimbrel update` "
                              "moves them when you want.\n\n");
  // Releasing the last service removes the whole key, not just the entries under it.
  EXPECT_FALSE(lock().contains("frozen")) << lock().dump();

  const RunResult after = box_.zimbrel({"status", hub_.string()});
  ASSERT_TRUE(after.ok()) << after.describe();
  EXPECT_EQ(after.err.find("  frozen "), std::string::npos) << after.err;
}

TEST_F(FreezeHub, JsonNamesEveryFreezeOfTheHub) {
  // A freeze made earlier, for a service that the command below does not name.
  Sandbox::write_file(hub_ / "hub_lock.json", R"({"version":1,"frozen":{"pimsel":{"at":1700000000}},"history":[]})");
  const RunResult run = box_.zimbrel({"--json", "freeze", "--service", "db", hub_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.err, "");
  // With exceptions off, bad JSON gives a discarded value, so the next check fails and prints the
  // output.
  const auto doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(doc.size(), 2u) << run.out;
  EXPECT_EQ(doc["pimsel"], nlohmann::json::parse(R"({"at":1700000000})"));
  EXPECT_EQ(doc["db"], lock()["frozen"]["db"]);
  EXPECT_TRUE(doc["db"]["at"].is_number_unsigned()) << run.out;
  // `rfind` at position 0 is a starts-with test. It pins the two-space indent and `db` coming
  // before `pimsel`.
  EXPECT_EQ(run.out.rfind("{\n  \"db\": {\n    \"at\": ", 0), 0u) << run.out;
}

TEST_F(FreezeHub, UnfreezeJsonPrintsOnlyTheReleasedNames) {
  Sandbox::write_file(hub_ / "hub_lock.json",
                      R"({"version":1,"frozen":{"db":{"at":1},"gateway":{"at":2}},"history":[]})");
  // `pimsel` is not frozen here. As `gateway` is, the command succeeds and leaves `pimsel` out of
  // its answer.
  const RunResult run = box_.zimbrel({"--json", "unfreeze", "--service", "gateway", "--service", "pimsel"},
                                     in_folder(hub_));
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "[\n  \"gateway\"\n]\n");
  EXPECT_EQ(lock()["frozen"], nlohmann::json::parse(R"({"db":{"at":1}})"));
}

TEST_F(FreezeHub, RefusalsExitOneAndLeaveTheLockAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The third row pairs a service of the hub with an unknown one: the whole command is refused, so
  // `pimsel` is not frozen either.
  const Case cases[] = {
      {{"unfreeze"}, "nothing here is frozen"},
      {{"unfreeze", "--service", "pimsel"}, "nothing here is frozen"},
      {{"freeze", "--service", "pimsel", "--service", "wendle"}, "this hub runs no service called `wendle`"},
      {{"--json", "freeze", "--service", "nobody"}, "this hub runs no service called `nobody`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult run = box_.zimbrel(c.args, in_folder(hub_));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(kFail, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The cases share one hub, so a lock written by one of them would show in the later ones too.
    EXPECT_FALSE(fs::exists(hub_ / "hub_lock.json"));
  }
}

// A command that holds the hub sets a damaged lock aside and names the copy in one warning line.
TEST_F(FreezeHub, ADamagedLockIsSetAsideUnderTheHoldAndNamed) {
  Sandbox::write_file(hub_ / "hub_lock.json", "{ damaged");
  const RunResult run = box_.zimbrel({"freeze", "--service", "pimsel"}, in_folder(hub_));
  ASSERT_TRUE(run.ok()) << run.describe();
  const std::string copy = (hub_ / "hub_lock.json.unreadable").string();
  EXPECT_NE(run.err.find("This hub's hub_lock.json could not be read and was set aside as " + copy + "."),
            std::string::npos)
      << run.err;
  // The first and the last occurrence are at the same place only when the path is printed once.
  EXPECT_EQ(run.err.find(copy), run.err.rfind(copy)) << run.err;
  EXPECT_EQ(slurp(hub_ / "hub_lock.json.unreadable"), "{ damaged");
  // The freeze still took effect, in a new lock that can be read.
  EXPECT_TRUE(lock()["frozen"].contains("pimsel")) << lock().dump(2);
}

TEST_F(FreezeHub, NeedsNoEngine) {
  RunOptions options = in_folder(hub_);
  // This folder does not exist, so no tool can be found by name.
  options.env["PATH"] = (hub_ / "no-tools-here").string();
  const RunResult freeze = box_.zimbrel({"freeze"}, options);
  ASSERT_TRUE(freeze.ok()) << freeze.describe();
  // Without `--service` the whole hub is frozen: eight names, which the count after `unfreeze`
  // matches.
  EXPECT_NE(freeze.err.find("Frozen: tarrow, pimsel, tarrow-ricker, db, redis, rustfs, rustfs_init, gateway."),
            std::string::npos)
      << freeze.err;
  const RunResult unfreeze = box_.zimbrel({"--json", "unfreeze"}, options);
  ASSERT_TRUE(unfreeze.ok()) << unfreeze.describe();
  EXPECT_EQ(nlohmann::json::parse(unfreeze.out).size(), 8u) << unfreeze.out;
}

}  // namespace
}  // namespace zimbrel::e2e
