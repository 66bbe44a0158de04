// `hub create` against the stand-in coordination server, the stack not started: the code shown and
// the hub accepted with its secrets owner-only; a declined hub; Ctrl-C during the wait for
// acceptance, after which the same folder can be used again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using ::testing::HasSubstr;
using ::testing::Not;

class HubCreateAtServer : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a machine without a usable engine
  // reports a failed test, not a skipped one.
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  // The server's URL has to stay an element of its own: a later test finds it by value and swaps
  // in another server's.
  std::vector<std::string> create_args(const fs::path& folder) {
    return {"hub", "create", folder.string(), "--server", coord_.url(), "--yes", "--identifier", "lab",
            "--host", "127.0.0.1", "--no-start"};
  }
  // What a hub that was not accepted leaves: the folder, empty, and no registry entry (the registry
  // keeps only the device id the server was sent).
  void expect_nothing_left(const fs::path& folder, const RunResult& run) {
    // Looked at before is_empty, which throws on a path that does not exist.
    EXPECT_TRUE(fs::is_directory(folder)) << "the folder stays";
    EXPECT_TRUE(fs::is_empty(folder)) << run.describe();
    // Parsing with exceptions off turns bad JSON into a discarded value. That is no object, so the
    // check below fails without indexing into it.
    const auto registry = nlohmann::json::parse(slurp(box_.data_dir() / "deployments.json"), nullptr, false);
    EXPECT_TRUE(registry.is_object() && registry["deployments"].empty()) << "nothing is registered: " << registry.dump();
    EXPECT_THAT(run.err, HasSubstr("Nothing was written: " + folder.string() +
                                   " holds no hub, and `zimbrel hub create` can use it again."));
  }
  Sandbox box_;
  testing::CoordServer coord_;
};

TEST_F(HubCreateAtServer, TheCodeIsShownTheHubAcceptedAndItsSecretsKeptOwnerOnly) {
  // The first poll is told to wait and the second is accepted, which is why exactly two token
  // requests are counted below.
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordServer::pending(), coord_.hub_accepted()});
  // The test does not make this folder, so the mode checked later is the one the program gave it.
  const fs::path folder = box_.root() / "deployments" / "lab";
  const RunResult created = box_.zimbrel(create_args(folder), with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(created.ok()) << created.describe();
  // Standard output holds the path and nothing else; progress and the code to enter go to standard
  // error.
  EXPECT_EQ(created.out, folder.string() + "\n");
  EXPECT_THAT(created.err, HasSubstr("  Somebody with an account has to accept this hub:\n\n      " +
                                     coord_.url("/device?user_code=WDJB-MJHT") + "\n      code  WDJB-MJHT\n"));
  EXPECT_THAT(created.err, HasSubstr("Waiting for it to be accepted\u2026 "));
  EXPECT_THAT(created.err, HasSubstr("\u2713 Accepted.\n"));
  EXPECT_THAT(created.err, HasSubstr("  wrote docker-compose.yaml\n"));
  EXPECT_THAT(created.err, HasSubstr("\u2713 Hub created at " + folder.string() + "\n"));
  EXPECT_THAT(created.err, Not(HasSubstr("Starting the stack")));
  EXPECT_EQ(coord_.requests_to(testing::CoordEndpoint::HubAuthorization).size(), 1u);
  EXPECT_EQ(coord_.requests_to(testing::CoordEndpoint::DeviceToken).size(), 2u);

  // The modes are compared whole, so a single group or other bit, as in 0640, fails.
  for (const char* file : {"hub_credentials.json", "hub_config.yaml", "docker-compose.yaml", "mesh.env"})
    EXPECT_EQ(file_mode(folder / file), 0600u) << file;
  EXPECT_EQ(file_mode(folder), 0700u) << "the folder made for the hub";
  const std::string credentials = slurp(folder / "hub_credentials.json");
  EXPECT_THAT(credentials, HasSubstr("\"access_token\": \"hub-access-token\""));
  EXPECT_THAT(credentials, HasSubstr("\"issuer\": \"" + coord_.url() + "\""));
  // Equality with the whole file: a further line in it would fail as well.
  EXPECT_EQ(slurp(folder / "mesh.env"), "TS_AUTHKEY=mesh-auth-key\n");

  const RunResult listed = box_.zimbrel({"list"});
  EXPECT_THAT(listed.out + listed.err, HasSubstr(folder.string()));
  EXPECT_TRUE(project_containers(Sandbox::project_of(folder)).empty()) << "--no-start starts nothing";
}

TEST_F(HubCreateAtServer, ADeclinedHubLeavesTheFolderEmptyAndUnregistered) {
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordServer::pending(), testing::CoordServer::denied()});
  const fs::path folder = box_.root() / "deployments" / "declined";
  const RunResult declined = box_.zimbrel(create_args(folder), with_timeout(std::chrono::minutes(5)));
  // Declined and cancelled while waiting both end with 4, unlike the 128 + signal number of a
  // creation stopped with nothing to wait for.
  EXPECT_EQ(declined.exit_code, 4) << declined.describe();
  EXPECT_THAT(declined.err, HasSubstr("\u2717 The hub was declined.\n"));
  expect_nothing_left(folder, declined);
}

TEST_F(HubCreateAtServer, CtrlCDuringTheWaitSaysWhatIsLeftAndTheFolderCanBeUsedAgain) {
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordServer::pending()});
  const fs::path folder = box_.root() / "deployments" / "waiting";
  auto child = box_.start_zimbrel(create_args(folder), with_timeout(std::chrono::minutes(5)));
  // A second poll shows that the first was answered with pending and that the program came back to
  // ask again, so the signal lands in the wait and not before it.
  ASSERT_TRUE(coord_.wait_for_requests(testing::CoordEndpoint::DeviceToken, 2, std::chrono::minutes(4)))
      << "the polling goes on while nobody accepts";
  const RunResult cancelled = child->stop(SIGINT);
  EXPECT_EQ(cancelled.exit_code, 4) << cancelled.describe();
  EXPECT_THAT(cancelled.err, HasSubstr("code  WDJB-MJHT"));
  EXPECT_THAT(cancelled.err, HasSubstr("\u2717 Cancelled.\n"));
  expect_nothing_left(folder, cancelled);

  // Without a new script the second create would meet the pending answer again and go on waiting.
  coord_.script(testing::CoordEndpoint::DeviceToken, {coord_.hub_accepted()});
  const RunResult again = box_.zimbrel(create_args(folder), with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_THAT(again.err, HasSubstr("\u2713 Hub created at " + folder.string()));
  EXPECT_TRUE(fs::exists(folder / "hub_credentials.json"));
}

// A create that waits for acceptance registers its hub into the list as it stands once accepted:
// a forget and another create that finished meanwhile stay done.
TEST_F(HubCreateAtServer, WhatOtherCommandsChangeInTheListWhileACreateWaitsStays) {
  // Never made on disk: `forget` is given the name and has just the list entry to work on.
  const fs::path gone = box_.root() / "gone";
  // Seeded before the first create starts, so the list that create finds holds `gone`. If it later
  // wrote that list back, `gone` would return and the second hub would be lost.
  Sandbox::write_file(box_.data_dir() / "deployments.json",
                      R"({"version":1,"deviceId":"device0000000000000000000000000c","deployments":[{)"
                      R"("id":"id00000000000000000000000000000c","name":"gone","path":")" +
                          gone.string() + R"(","kind":"hub","project":"gone","createdAt":"2026-01-02T03:04:05Z"}]})");
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordServer::pending()});
  const fs::path first = box_.root() / "deployments" / "first";
  auto waiting = box_.start_zimbrel(create_args(first), with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(coord_.wait_for_requests(testing::CoordEndpoint::DeviceToken, 2, std::chrono::minutes(4)))
      << "the first create waits for acceptance";

  const RunResult forgot = box_.zimbrel({"forget", "gone"});
  ASSERT_TRUE(forgot.ok()) << forgot.describe();
  // A server of its own for the second create: scripting an acceptance on coord_ would let the
  // waiting create through too early.
  testing::CoordServer other;
  other.script(testing::CoordEndpoint::DeviceToken, {other.hub_accepted()});
  const fs::path second = box_.root() / "deployments" / "second";
  // The found element is overwritten in place, which relies on create_args having put coord_'s URL
  // in the list.
  std::vector<std::string> second_args = create_args(second);
  *std::find(second_args.begin(), second_args.end(), coord_.url()) = other.url();
  const RunResult made = box_.zimbrel(second_args, with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(made.ok()) << made.describe();

  // Only now, with the forget and the second create both finished, may the first create go on to
  // register its hub.
  coord_.script(testing::CoordEndpoint::DeviceToken, {coord_.hub_accepted()});
  const RunResult accepted = waiting->wait(std::chrono::minutes(4));
  ASSERT_TRUE(accepted.ok()) << accepted.describe();

  const RunResult listed = box_.zimbrel({"--json", "list"});
  ASSERT_TRUE(listed.ok()) << listed.describe();
  const auto rows = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << listed.out;
  std::vector<std::string> paths;
  // A row without a path becomes an empty string, which the exact match below rejects. That match
  // ignores order but fails on a returned `gone` as much as on a missing hub.
  for (const auto& row : rows) paths.push_back(row.value("path", ""));
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(second.string(), first.string())) << listed.out;
}

}  // namespace
}  // namespace zimbrel::e2e
