// `update` and `rollback` run as the built program against the real engine and the local registry:
// a hub whose pimsel follows a tag in a repository of its own, which the test moves from release 1
// to release 2 of the stand-in image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A hub running the given pimsel behind the gateway, with its database and cache.
std::string hub_profile(int port, const std::string& network, const std::string& pimsel) {
  StandinHub hub;
  hub.port = port;
  hub.network = network;
  hub.services = standin_service_block("pimsel", pimsel);
  return standin_hub_profile(hub);
}

class UpdateHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    image_ = registry_address() + "/ze2eupdate" + std::to_string(::getpid()) + "/pimsel:1";
    push("yormund/pimsel:7");
    hub_ = box_.make_folder("hub");
    Sandbox::write_file(hub_ / "hub_config.yaml",
                        hub_profile(free_port(), "zimbrel-update-" + Sandbox::project_of(hub_), image_));
    for (int run = 0; run < 2; ++run) {
      const RunResult regenerated = box_.zimbrel({"hub", "regenerate", "--yes", hub_.string()});
      ASSERT_TRUE(regenerated.ok()) << regenerated.describe();
    }
    const RunResult up = zimbrel({"up"});
    ASSERT_TRUE(up.ok()) << up.describe();
  }
  void TearDown() override {
    box_.tear_down_projects();
    docker({"rmi", "-f", image_});
  }
  void push(const std::string& source) {
    ASSERT_TRUE(docker({"tag", source, image_}).ok());
    const RunResult pushed = docker({"push", "-q", image_});
    ASSERT_TRUE(pushed.ok()) << pushed.describe();
  }
  RunResult zimbrel(const std::vector<std::string>& args) const {
    RunOptions options = in_folder(hub_);
    options.timeout = std::chrono::minutes(6);
    return box_.zimbrel(args, options);
  }
  nlohmann::json lock() const { return nlohmann::json::parse(slurp(hub_ / "hub_lock.json"), nullptr, false); }

  // The digest of the image the running container of the service runs, among its repository digests.
  std::string running_digest(const std::string& service) const {
    const RunResult id = box_.compose(hub_, {"ps", "--status", "running", "-q", service});
    if (trimmed(id.out).empty()) return "not running";
    const RunResult image = docker({"inspect", "--format", "{{.Image}}", trimmed(id.out)});
    const RunResult digests = docker({"image", "inspect", "--format", "{{json .RepoDigests}}", trimmed(image.out)});
    return trimmed(digests.out);
  }
  // Every pinned service that runs, runs the build its pin names.
  void expect_running_builds_match_the_lock() const {
    const auto pins = lock()["pins"];
    ASSERT_TRUE(pins.is_object()) << lock().dump(2);
    for (const auto& [service, pin] : pins.items()) {
      if (!pin["digest"].is_string()) continue;
      const std::string running = running_digest(service);
      if (running == "not running") continue;
      EXPECT_THAT(running, HasSubstr(pin["digest"].get<std::string>())) << service;
    }
    EXPECT_NE(running_digest("pimsel"), "not running");
  }
  std::string version_label(const std::string& service) const {
    const RunResult id = box_.compose(hub_, {"ps", "-q", service});
    const RunResult image = docker({"inspect", "--format", "{{.Image}}", trimmed(id.out)});
    const RunResult label = docker(
        {"image", "inspect", "--format", "{{index .Config.Labels \"org.opencontainers.image.version\"}}", trimmed(image.out)});
    return trimmed(label.out);
  }

  Sandbox box_;
  fs::path hub_;
  std::string image_;
};

TEST_F(UpdateHub, ChecksMovesToTheNewBuildByDigestAndRollsBack) {
  expect_running_builds_match_the_lock();
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  const std::string first_pin = lock()["pins"]["pimsel"]["digest"];

  const RunResult nothing = zimbrel({"update", "--check"});
  ASSERT_TRUE(nothing.ok()) << nothing.describe();
  EXPECT_THAT(nothing.err, HasSubstr("Everything is up to date."));

  push("yormund/pimsel:8");
  const RunResult json = zimbrel({"--json", "update", "--check"});
  ASSERT_TRUE(json.ok()) << json.describe();
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  bool found = false;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u) << row.dump();
    if (row["service"] != "pimsel") continue;
    found = true;
    EXPECT_EQ(row["image"], image_);
    EXPECT_EQ(row["state"], "newer");
    EXPECT_TRUE(row["remote_digest"].is_string());
    EXPECT_NE(row["remote_digest"], first_pin);
  }
  EXPECT_TRUE(found) << json.out;
  const RunResult refused = zimbrel({"--json", "update"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("--json reports; pass --check with it, or drop --json to apply"));

  const RunResult preview = zimbrel({"update", "--check"});
  ASSERT_TRUE(preview.ok()) << preview.describe();
  EXPECT_THAT(preview.err, HasSubstr("1 would be updated: pimsel"));
  EXPECT_THAT(preview.err, HasSubstr("7.0.0 \u2192 8.0.0"));
  EXPECT_THAT(preview.err, HasSubstr("0008_pimsel_release_8.sql"));
  EXPECT_EQ(version_label("pimsel"), "7.0.0") << "the preview changed nothing that runs";
  EXPECT_FALSE(fs::exists(hub_ / ".zimbrel" / "preview"));

  const RunResult offline = zimbrel({"update", "--no-backup"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_THAT(offline.err, HasSubstr("this restarts pimsel. Pass --yes to confirm."));

  const RunResult updated = zimbrel({"update", "--yes", "--no-backup"});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_THAT(updated.err, HasSubstr("Migrating pimsel's database"));
  EXPECT_THAT(updated.err, HasSubstr("\u2713 pimsel updated"));
  EXPECT_THAT(updated.err, HasSubstr("All services answer."));
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
  EXPECT_NE(lock()["pins"]["pimsel"]["digest"], first_pin);
  expect_running_builds_match_the_lock();
  const auto history = lock()["history"];
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.back()["reason"], "updated");

  const RunResult plan = zimbrel({"--json", "rollback"});
  ASSERT_TRUE(plan.ok()) << plan.describe();
  const auto record = nlohmann::json::parse(plan.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << plan.out;
  EXPECT_EQ(record["reason"], "before update");
  ASSERT_EQ(record["changes"].size(), 1u) << plan.out;
  EXPECT_EQ(record["changes"][0]["to"], image_ + "@" + first_pin);
  EXPECT_TRUE(record["backup"].is_null());

  // Without a backup there is no data to put back: refused before anything is written.
  const std::string before_refusal = slurp(hub_ / "hub_lock.json");
  const RunResult with_data = zimbrel({"rollback", "--with-data", "--yes"});
  EXPECT_EQ(with_data.exit_code, 1) << with_data.describe();
  EXPECT_THAT(with_data.err, HasSubstr("no backup was taken before that update, so there is no data to put back"));
  EXPECT_EQ(slurp(hub_ / "hub_lock.json"), before_refusal);
  EXPECT_EQ(version_label("pimsel"), "8.0.0");

  const RunResult rolled = zimbrel({"rollback", "--yes"});
  ASSERT_TRUE(rolled.ok()) << rolled.describe();
  EXPECT_THAT(rolled.err, HasSubstr("Rolled pimsel back."));
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  EXPECT_EQ(lock()["pins"]["pimsel"]["digest"], first_pin);
  EXPECT_TRUE(lock()["frozen"].contains("pimsel"));
  expect_running_builds_match_the_lock();

  // Frozen where it was put back: the next update leaves it alone.
  const RunResult frozen = zimbrel({"update", "--check"});
  ASSERT_TRUE(frozen.ok()) << frozen.describe();
  EXPECT_THAT(frozen.err, HasSubstr("Frozen and left alone: pimsel."));
}

}  // namespace
}  // namespace zimbrel::e2e
