// `up` run as the built program against the real engine: a plugin engine's stack, a hub of stand-in
// services brought up from its generated files, a second `up` that finds nothing to do, and a stack
// that joins a network nobody provides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const engine_stack = R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "2s"
    volumes:
      - "plugin_state:/state"
volumes:
  plugin_state: {}
)";

std::string container_id(const std::string& project, const std::string& service) {
  const RunResult ps = docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project, "--filter",
                               "label=com.docker.compose.service=" + service});
  return ps.out;
}

// A hub running pimsel behind the gateway, with its database and cache.
std::string hub_profile(int port, const std::string& network) {
  StandinHub hub;
  hub.port = port;
  hub.network = network;
  return standin_hub_profile(hub);
}

class UpEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    folder_ = box_.make_folder("plugins");
  }
  Sandbox box_;
  fs::path folder_;
};

TEST_F(UpEngine, StartsThePluginEngineAndASecondUpLeavesItRunning) {
  Sandbox::write_file(folder_ / "docker-compose.yaml", engine_stack);
  const RunResult up = box_.zimbrel({"up", folder_.string()});
  ASSERT_TRUE(up.ok()) << up.describe();
  EXPECT_THAT(up.err, HasSubstr("  Starting " + folder_.string() + "\u2026\n"));
  EXPECT_THAT(up.err, HasSubstr("\n  \u2713 Done.\n\n"));
  EXPECT_THAT(up.out, HasSubstr("deployer")) << "the engine's own lines reach standard output";
  const std::string project = Sandbox::project_of(folder_);
  EXPECT_EQ(project_containers(project)[project + "-deployer-1"], "running");
  const std::string first = container_id(project, "deployer");
  ASSERT_FALSE(first.empty());

  const RunResult again = box_.zimbrel({"up"}, in_folder(folder_));
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_THAT(again.err, Not(HasSubstr("!")));
  EXPECT_EQ(container_id(project, "deployer"), first) << "nothing was recreated";
}

TEST_F(UpEngine, RefusesANetworkNoDeploymentProvides) {
  Sandbox::write_file(folder_ / "docker-compose.yaml",
                      std::string(engine_stack) + "networks:\n  hub:\n    external: true\n    name: zimbrel-up-nowhere\n");
  const RunResult up = box_.zimbrel({"up", folder_.string()});
  EXPECT_EQ(up.exit_code, 1) << up.describe();
  EXPECT_THAT(up.err, HasSubstr("  \u2717 this joins the network `zimbrel-up-nowhere`, which does not exist \u2014 start "
                                "the hub it belongs to first, or detach from it\n"));
  EXPECT_TRUE(project_containers(Sandbox::project_of(folder_)).empty());
}

class UpHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("hub");
    network_ = "zimbrel-up-" + Sandbox::project_of(hub_);
    Sandbox::write_file(hub_ / "hub_config.yaml", hub_profile(free_port(), network_));
    const auto failed = regenerate_standin_hub(box_, hub_);
    ASSERT_FALSE(failed) << *failed;
  }
  RunResult up() const {
    RunOptions options = in_folder(hub_);
    options.timeout = std::chrono::minutes(5);
    return box_.zimbrel({"up"}, options);
  }
  nlohmann::json lock() const { return nlohmann::json::parse(slurp(hub_ / "hub_lock.json"), nullptr, false); }

  Sandbox box_;
  fs::path hub_;
  std::string network_;
};

TEST_F(UpHub, PinsPreparesAndStartsTheStackThenASecondUpChangesNothing) {
  const RunResult first = up();
  ASSERT_TRUE(first.ok()) << first.describe();
  EXPECT_THAT(first.err, HasSubstr("Wrote down the build of "));
  EXPECT_THAT(first.err, HasSubstr("Preparing pimsel's database for the build it runs"));
  EXPECT_THAT(first.err, HasSubstr("\n  \u2713 Done.\n\n"));
  // A database that never ran has no cluster to compare: nothing to warn about.
  EXPECT_THAT(first.err, Not(HasSubstr("Postgres major")));

  const std::string project = Sandbox::project_of(hub_);
  auto containers = project_containers(project);
  for (const char* service : {"gateway", "db", "redis", "pimsel"}) {
    EXPECT_EQ(containers[project + "-" + service + "-1"], "running") << service;
  }
  const auto recorded = lock();
  ASSERT_TRUE(recorded.is_object());
  EXPECT_TRUE(recorded["prepared"].contains("pimsel")) << recorded.dump(2);
  EXPECT_TRUE(recorded["pins"].contains("pimsel")) << recorded.dump(2);
  const std::string compose = slurp(hub_ / "docker-compose.yaml");
  EXPECT_THAT(compose, HasSubstr("yormund/pimsel:8@sha256:"));

  // A service that only described itself would have exited by now: it must answer behind the gateway.
  RunOptions waiting = in_folder(hub_);
  waiting.timeout = std::chrono::minutes(2);
  const RunResult ready = box_.zimbrel({"wait"}, waiting);
  ASSERT_TRUE(ready.ok()) << ready.describe();
  EXPECT_THAT(ready.err, HasSubstr("/pimsel/health"));

  const std::string pimsel = container_id(project, "pimsel");
  const RunResult second = up();
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_THAT(second.err, Not(HasSubstr("Wrote down the build")));
  EXPECT_THAT(second.err, Not(HasSubstr("Preparing")));
  EXPECT_THAT(second.err, Not(HasSubstr("Restarting")));
  EXPECT_THAT(second.err, Not(HasSubstr("!"))) << "the data's major now reads as the image's";
  EXPECT_EQ(slurp(hub_ / "docker-compose.yaml"), compose);
  EXPECT_EQ(lock()["prepared"], recorded["prepared"]);
  EXPECT_EQ(container_id(project, "pimsel"), pimsel) << "the service kept its container";
}

// The running database has opened its own volume, not the folder the profile now names: that
// folder's cluster, of another major, is read and refused, and the database keeps its container.
TEST_F(UpHub, ADatabasePointedAtAClusterOfAnotherMajorIsRefusedWhileItRunsOnItsOldData) {
  const RunResult first = up();
  ASSERT_TRUE(first.ok()) << first.describe();
  const std::string project = Sandbox::project_of(hub_);
  const std::string db = container_id(project, "db");
  ASSERT_FALSE(db.empty());

  Sandbox::write_file(hub_ / "othermajor" / "PG_VERSION", "14\n");
  Sandbox::write_file(hub_ / "othermajor" / "base" / "1" / "PG_VERSION", "14\n");
  // The database block's `mount` line, which the profile writes even when it names none.
  std::string profile = slurp(hub_ / "hub_config.yaml");
  const auto mount = profile.find("\n    mount:", profile.find("\n  db:\n"));
  ASSERT_NE(mount, std::string::npos) << profile;
  profile.replace(mount + 1, profile.find('\n', mount + 1) - mount - 1, "    mount: ./othermajor");
  Sandbox::write_file(hub_ / "hub_config.yaml", profile);
  const auto failed = regenerate_standin_hub(box_, hub_);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_THAT(slurp(hub_ / "docker-compose.yaml"), HasSubstr("./othermajor:/var/lib/postgresql/data"));

  const RunResult second = up();
  EXPECT_EQ(second.exit_code, 1) << second.describe();
  EXPECT_THAT(second.err, HasSubstr("the database image is now Postgres 15, and this hub's data was written by "
                                    "Postgres 14. Postgres will not open a cluster from another major"));
  EXPECT_THAT(second.err, Not(HasSubstr("Done.")));
  EXPECT_EQ(container_id(project, "db"), db) << "the database was not recreated on the other data";
  EXPECT_EQ(project_containers(project)[project + "-db-1"], "running");
}

// The engine runs of one command, each as its kind: "compose" and its subcommand (the options that
// name the project left out), the object and the verb of an object command ("image inspect"), or the
// first argument alone. The shim logs one line per run, each argument followed by a tab.
std::vector<std::string> engine_run_kinds(const fs::path& log) {
  std::vector<std::string> kinds;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    for (std::size_t start = 0, tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      args.push_back(line.substr(start, tab - start));
    if (args.empty()) continue;
    if (args[0] == "compose") {
      std::size_t i = 1;
      while (i < args.size() && args[i].starts_with("-"))
        i += (args[i] == "--project-name" || args[i] == "--file" || args[i] == "--env-file" || args[i] == "--ansi" ||
              args[i] == "--progress")
                 ? 2
                 : 1;
      kinds.push_back(i < args.size() ? "compose " + args[i] : "compose");
    } else if ((args[0] == "image" || args[0] == "container" || args[0] == "volume" || args[0] == "network") &&
               args.size() > 1) {
      kinds.push_back(args[0] + " " + args[1]);
    } else {
      kinds.push_back(args[0]);
    }
  }
  return kinds;
}

// `up` of a stopped hub asks the engine each fact once: the survey's three listings, the images in
// one inspection and the database container, whose clean stop on its own volume vouches for the
// data's major; what the compose file names the program reads itself. Then compose starts it.
TEST_F(UpHub, UpOfAStoppedHubAsksTheEngineEachFactOnce) {
  const RunResult first = up();
  ASSERT_TRUE(first.ok()) << first.describe();
  const std::string project = Sandbox::project_of(hub_);
  const std::string db = container_id(project, "db");
  ASSERT_FALSE(db.empty());
  const RunResult stopped = box_.compose(hub_, {"--project-name", project, "stop"});
  ASSERT_TRUE(stopped.ok()) << stopped.describe();
  ASSERT_EQ(project_containers(project)[project + "-db-1"], "exited");

  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  const fs::path shim = box_.root() / "shim";
  const fs::path log = box_.root() / "engine-runs.log";
  // One write per run, so that runs made at once do not interleave their lines.
  Sandbox::write_file(shim / "docker", "#!/bin/sh\nline=$(for a in \"$@\"; do printf '%s\\t' \"$a\"; done; printf x)\n"
                                       "printf '%s\\n' \"${line%x}\" >>'" + log.string() + "'\nexec '" + real +
                                           "' \"$@\"\n");
  fs::permissions(shim / "docker", fs::perms::owner_all);
  RunOptions options = in_folder(hub_);
  options.timeout = std::chrono::minutes(5);
  options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");

  const RunResult again = box_.zimbrel({"up"}, options);
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_THAT(again.err, Not(HasSubstr("!"))) << "the data's major is vouched for";
  std::vector<std::string> runs = engine_run_kinds(log);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back(), "compose up") << "nothing is asked after the start";
  // The listings and the inspections run at once, so their order is not fixed.
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"--version", "compose up", "container inspect", "image inspect",
                                            "network ls", "ps", "volume ls"}))
      << slurp(log);
  for (const char* service : {"gateway", "db", "redis", "pimsel"}) {
    EXPECT_EQ(project_containers(project)[project + "-" + service + "-1"], "running") << service;
  }
  EXPECT_EQ(container_id(project, "db"), db) << "the database kept its container";
}

// The lock's pin of the database's earlier image says nothing of the image the profile names now:
// the new image's major is compared with the data's, and the database is not recreated on it.
TEST_F(UpHub, ADatabaseImageOfAnotherMajorIsRefusedThoughTheLockPinsTheEarlierImage) {
  const RunResult first = up();
  ASSERT_TRUE(first.ok()) << first.describe();
  ASSERT_TRUE(lock()["pins"].contains("db")) << lock().dump(2);
  const std::string project = Sandbox::project_of(hub_);
  const std::string db = container_id(project, "db");
  ASSERT_FALSE(db.empty());

  // The same database image, declaring the next major.
  const std::string image = "ze2e/vaultry-" + project + ":16";
  const fs::path context = box_.root() / "next-major";
  Sandbox::write_file(context / "Dockerfile", "FROM yormund/vaultry:latest\nENV PG_MAJOR=16\n");
  RunOptions build;
  build.env["DOCKER_BUILDKIT"] = "0";
  build.timeout = std::chrono::minutes(3);
  const RunResult built = docker({"build", "-q", "-t", image, context.string()}, build);
  ASSERT_TRUE(built.ok()) << built.describe();
  struct Untag {
    std::string image;
    ~Untag() { (void)docker({"rmi", image}); }
  } untag{image};

  std::string profile = slurp(hub_ / "hub_config.yaml");
  const auto at = profile.find("image: yormund/vaultry:latest\n", profile.find("\n  db:\n"));
  ASSERT_NE(at, std::string::npos) << profile;
  profile.replace(at, std::string("image: yormund/vaultry:latest").size(), "image: " + image);
  Sandbox::write_file(hub_ / "hub_config.yaml", profile);
  const auto failed = regenerate_standin_hub(box_, hub_);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_THAT(slurp(hub_ / "docker-compose.yaml"), HasSubstr("image: " + image));
  ASSERT_THAT(lock()["pins"]["db"].dump(), HasSubstr("yormund/vaultry:latest")) << "the pin is the earlier image's";

  const RunResult second = up();
  EXPECT_EQ(second.exit_code, 1) << second.describe();
  EXPECT_THAT(second.err, HasSubstr("the database image is now Postgres 16, and this hub's data was written by "
                                    "Postgres 15. Postgres will not open a cluster from another major"));
  EXPECT_THAT(second.err, Not(HasSubstr("Done.")));
  EXPECT_EQ(container_id(project, "db"), db) << "the database was not recreated on the new major";
}

TEST_F(UpHub, APluginEngineOnTheHubsNetworkWaitsUntilTheHubIsStarted) {
  const fs::path engine = box_.make_folder("plugins");
  Sandbox::write_file(engine / "docker-compose.yaml",
                      std::string(engine_stack) + "networks:\n  hub:\n    external: true\n    name: " + network_ + "\n");
  Sandbox::write_file(box_.data_dir() / "deployments.json",
                      R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                      R"("id":"id00000000000000000000000000000a","name":"harbour","path":")" +
                          hub_.string() + R"(","kind":"hub","project":")" + Sandbox::project_of(hub_) +
                          R"(","createdAt":"2026-01-02T03:04:05Z"}]})");

  const RunResult refused = box_.zimbrel({"up", engine.string()});
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("  \u2717 this is attached to the hub harbour, whose network `" + network_ +
                                     "` does not exist until harbour is started \u2014 start harbour first\n"));

  const RunResult hub_up = up();
  ASSERT_TRUE(hub_up.ok()) << hub_up.describe();
  const RunResult joined = box_.zimbrel({"up", engine.string()});
  ASSERT_TRUE(joined.ok()) << joined.describe();
  const std::string project = Sandbox::project_of(engine);
  EXPECT_EQ(project_containers(project)[project + "-deployer-1"], "running");
}

}  // namespace
}  // namespace zimbrel::e2e
