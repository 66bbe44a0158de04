// An authorized hub whose hub_credentials.json is there but does not read: every command that gives
// the services their settings refuses, naming the file, and writes nothing, starts nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state/credentials.hpp"
#include "core/state/lock_file.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// Every file under the folder by its relative path, but the hold line of the command that ran.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Path to content, so comparing two snapshots with == shows a file added, removed or rewritten.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // The generic form uses forward slashes, which the comparison with the lock's path relies on.
    const std::string relative = fs::relative(entry.path(), folder).generic_string();
    if (relative != ".zimbrel/hub.lock") files.emplace(relative, slurp(entry.path()));
  }
  return files;
}

// Each test starts from a hub rendered with a good login and a lock with two history entries, but
// with no services started. The intact credentials stay in `good_`, from which a test makes its
// damaged copies and later repairs the file.
class UnreadableLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("lab");
    StandinHub standin;
    standin.network = "zimbrel-ul-" + Sandbox::project_of(hub_);
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile(standin));
    const nlohmann::json credentials = {
        {"version", 1},
        {"server", "https://coord.example.org"},
        {"identifier", "lab-hub"},
        {"authorizedAt", "2026-01-02T03:04:05Z"},
        {"issuer", "https://issuer.example.org/o"},
        {"envelope", {{"token_type", "Bearer"}, {"access_token", "token"}, {"client_id", "client"}}},
        {"advertised_hosts", nlohmann::json::array()}};
    good_ = credentials.dump(2) + "\n";
    // Written before the hub is regenerated, because the check below expects the issuer in the
    // rendered pimsel settings.
    Sandbox::write_file(hub_ / "hub_credentials.json", good_);
    if (auto failed = regenerate_standin_hub(box_, hub_)) FAIL() << *failed;
    ASSERT_NE(slurp(hub_ / "configs/pimsel.yaml").find("https://issuer.example.org/o"), std::string::npos)
        << "the services trust the hub's login";
    // An update moved pimsel from 7 to 8: a rollback has somewhere to go.
    records::Lock lock = core::read_lock(hub_);
    records::Entry before;
    before.at = 1700000000;
    before.reason = "before update";
    before.services["pimsel"] = records::Pin{"yormund/pimsel:7", "sha256:0077"};
    records::Entry now;
    now.at = 1700000600;
    now.reason = "updated";
    now.services["pimsel"] = records::Pin{"yormund/pimsel:8", std::nullopt};
    // Only the history is replaced, oldest entry first; the rest of the lock stays as it was read.
    lock.history = {before, now};
    ASSERT_TRUE(core::write_lock(hub_, lock));
  }
  void TearDown() override { box_.tear_down_projects(); }

  Sandbox box_;
  fs::path hub_;
  std::string good_;
};

TEST_F(UnreadableLogin, EveryCommandThatRendersRefusesNamingTheFileAndWritesNothing) {
  const std::string& good = good_;
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it instead of a continuation byte,
  // so the text is invalid.
  const std::string stray_byte = std::string(good).insert(good.find("\"issuer\""), "\xe9");
  // The JSON library sorts keys, so the cut leaves `advertised_hosts` and `authorizedAt` in an
  // object that is never closed.
  const std::string half_edit = good.substr(0, good.find("\"envelope\""));
  // Trailing spaces keep the JSON valid, so size alone is wrong: the file is longer than the limit
  // by the length of the good text.
  const std::string over_bound = good + std::string(core::kCredentialsFileLimit, ' ');
  struct Case {
    std::vector<std::string> args;
    std::string damaged;
    // The start of the reason expected in the parentheses; when empty, only the file's name and
    // "cannot be read (" are required.
    std::string reason;
  };
  const std::string hub = hub_.string();
  const Case cases[] = {
      {{"up", "--in", hub}, stray_byte, "it is not valid UTF-8"},
      {{"hub", "regenerate", "--yes", "--in", hub}, half_edit, ""},
      {{"config", "set", "pimsel", "log.level", "debug", "--in", hub}, over_bound, ""},
      {{"update", "--yes", "--no-backup", "--in", hub}, stray_byte, "it is not valid UTF-8"},
      {{"update", "--check", "--in", hub}, half_edit, ""},
      {{"rollback", "--yes", "--in", hub}, half_edit, ""},
      {{"up", "--in", hub}, over_bound, ""},
      {{"hub", "services", "add", "voskel", "--yes", "--in", hub}, stray_byte, ""},
  };
  // Left open after the parenthesis so that a case's reason can be appended, as in "cannot be read
  // (it is not valid UTF-8".
  const std::string named = (hub_ / "hub_credentials.json").string() + " cannot be read (";
  for (const Case& c : cases) {
    // Reads the second argument too, so a case needs at least two; `at` throws otherwise.
    SCOPED_TRACE(c.args.front() + " " + c.args.at(1));
    Sandbox::write_file(hub_ / "hub_credentials.json", c.damaged);
    // Taken after the damage is written, so the damaged file is part of the baseline and a command
    // that rewrote it would fail the comparison.
    const auto before = snapshot(hub_);
    const RunResult run = box_.zimbrel(c.args);
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find(named + c.reason), std::string::npos) << run.describe();
    EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.describe();
    EXPECT_EQ(snapshot(hub_), before) << run.describe();
    // The setup only generates files, so a container found here was started by one of the
    // commands.
    EXPECT_TRUE(project_containers(Sandbox::project_of(hub_)).empty()) << run.describe();
  }
  // Repaired, the hub renders with its login again.
  Sandbox::write_file(hub_ / "hub_credentials.json", good);
  // The same command that was refused over the oversized file now succeeds, which ties the refusal
  // to the credentials rather than to the setting.
  const RunResult repaired = box_.zimbrel({"config", "set", "pimsel", "log.level", "debug", "--in", hub});
  ASSERT_TRUE(repaired.ok()) << repaired.describe();
  EXPECT_NE(slurp(hub_ / "configs/pimsel.yaml").find("https://issuer.example.org/o"), std::string::npos);
}

}  // namespace
}  // namespace zimbrel::e2e
