// Runs of a hub's images as users meet them: a hand-written profile is whole after one `hub
// regenerate`; a description that failed once is asked again; an image whose render never ends, or
// that prints without end when asked what it is, stops the command with an error of its own and
// leaves no container behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/state/profile.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The files the lock records as generated, by path, with their bytes.
std::map<std::string, std::string> generated_files(const fs::path& hub) {
  const auto lock = nlohmann::json::parse(slurp(hub / "hub_lock.json"));
  std::map<std::string, std::string> files;
  for (const auto& [path, digest] : lock.at("files").items()) files.emplace(path, slurp(hub / path));
  return files;
}

// Every container, running or not, made from the image.
// The containers of the image; with a hub, only those that carry its mark, since tests beside this
// one run the same image.
std::vector<std::string> containers_of(const std::string& image, const fs::path& hub = {}) {
  std::vector<std::string> args{"ps", "-a", "--filter", "ancestor=" + image, "--format", "{{.Names}}"};
  if (!hub.empty()) {
    std::istringstream mark(slurp(hub / ".zimbrel" / "hub-id"));
    std::string id;
    mark >> id;
    if (id.empty()) {
      ADD_FAILURE() << hub << " has no mark";
      return {"(no mark)"};
    }
    args.insert(args.begin() + 2, {"--filter", "label=zimbrel.hub=" + id});
  }
  const RunResult listed = docker(args);
  EXPECT_TRUE(listed.ok()) << listed.describe();
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

std::string profile_with(const std::string& services) {
  StandinHub hub;
  hub.services = services;
  return standin_hub_profile(hub);
}

// One service of that image beside the stand-in default, which stays off.
std::string only_service(const std::string& name, const std::string& image) {
  return standin_service_block(name, image) + standin_service_block("pimsel", "yormund/pimsel:8", false);
}

class ImageRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  Sandbox box_;
};

TEST_F(ImageRuns, AHandWrittenProfileWithoutALockIsWholeAfterOneRegeneration) {
  const fs::path hub = box_.make_folder("hub");
  // The catalogue's default services, as a new user leaves them: the task service among them, whose
  // periodic runner waits for the database.
  std::string profile = profile_with("");
  profile = profile.substr(0, profile.find("  services:\n")) + "  services: {}\n";
  Sandbox::write_file(hub / "hub_config.yaml", profile);
  ASSERT_FALSE(fs::exists(hub / "hub_lock.json"));

  const RunResult first = box_.zimbrel({"hub", "regenerate", "--yes", hub.string()}, with_timeout(5min));
  ASSERT_TRUE(first.ok()) << first.describe();
  const auto accepted = first.err.find("The engine accepts the compose file.");
  const auto done = first.err.find("The hub's files are what this Zimbrel generates.");
  ASSERT_NE(accepted, std::string::npos) << first.err;
  ASSERT_NE(done, std::string::npos) << first.err;
  EXPECT_LT(done, accepted) << "the files are said to be written before the engine is asked to accept them";

  const RunResult config = box_.compose(hub, {"config", "--format", "json"});
  ASSERT_TRUE(config.ok()) << config.describe();
  const auto compose = nlohmann::json::parse(config.out);
  ASSERT_TRUE(compose.at("services").contains("db")) << config.out;

  auto loaded = core::load_profile(hub);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto enabled = core::enabled_service_names(loaded->config);
  ASSERT_FALSE(enabled.empty());
  for (const auto& name : enabled) {
    const auto& block = core::hub_service_by_name(loaded->config, name);
    ASSERT_TRUE(block.image) << name.str();
    const RunResult described = docker({"run", "--rm", *block.image});
    ASSERT_TRUE(described.ok()) << described.describe();
    const auto asked = nlohmann::json::parse(described.out).at("needs").at("databases");
    for (const auto& database : asked) {
      EXPECT_TRUE(block.databases.contains(database.get<std::string>())) << name.str() << " lacks " << database;
      EXPECT_TRUE(compose.at("services").contains(block.host)) << name.str();
    }
  }

  const auto before = generated_files(hub);
  const RunResult second = box_.zimbrel({"hub", "regenerate", "--yes", hub.string()}, with_timeout(5min));
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(generated_files(hub), before) << "a second run changes nothing the first one wrote";
}

TEST_F(ImageRuns, ADescriptionThatFailedOnceIsAskedAgainByTheNextStart) {
  const fs::path hub = box_.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", profile_with(""));
  ASSERT_EQ(regenerate_standin_hub(box_, hub), std::nullopt);
  // A new image for the service: the next start asks it what it is.
  std::string profile = slurp(hub / "hub_config.yaml");
  const auto at = profile.find("image: yormund/pimsel:8");
  ASSERT_NE(at, std::string::npos) << profile;
  profile.replace(at, std::string("image: yormund/pimsel:8").size(), "image: yormund/pimsel:7");
  Sandbox::write_file(hub / "hub_config.yaml", profile);

  // An engine whose first describe run fails the way a registry that does not answer makes it fail;
  // then it is the real one.
  const std::string real_docker = real_engine_program();
  ASSERT_FALSE(real_docker.empty()) << "no docker on PATH";
  const fs::path shim = box_.root() / "engine-shim";
  Sandbox::write_file(shim / "docker",
                      "#!/bin/sh\n"
                      "case \"$1 $4\" in\n"
                      "  'run zimbrel-describe-'*)\n"
                      "    if mkdir \"$0.failed\" 2>/dev/null; then\n"
                      "      echo 'docker: Error response from daemon: Get \"https://registry.example/v2/\": net/http: "
                      "TLS handshake timeout.' >&2\n"
                      "      exit 125\n"
                      "    fi ;;\n"
                      "esac\n"
                      "exec " + real_docker + " \"$@\"\n");
  fs::permissions(shim / "docker", fs::perms::owner_all);
  RunOptions options = in_folder(hub);
  options.env["PATH"] = shim.string() + ":" + std::getenv("PATH");
  options.timeout = 5min;

  const RunResult first = box_.zimbrel({"up"}, options);
  ASSERT_FALSE(first.ok()) << first.describe();
  // The reference may carry the digest the start pinned.
  EXPECT_THAT(first.err, HasSubstr("`pimsel` could not be set up: docker could not run `yormund/pimsel:7"));
  EXPECT_THAT(first.err, HasSubstr(": docker: Error response from daemon: Get \"https://registry.example/v2/\": "
                                   "net/http: TLS handshake timeout. Nothing was recorded for it, so the next run "
                                   "asks again."));
  ASSERT_TRUE(fs::exists(shim / "docker.failed")) << "the engine shim was not used";
  const auto described = nlohmann::json::parse(slurp(hub / "hub_lock.json")).at("described").at("pimsel");
  EXPECT_EQ(described.at("image").get<std::string>().rfind("yormund/pimsel:8", 0), 0u)
      << "nothing was recorded for the image that was not asked: " << described.dump();

  const RunResult second = box_.zimbrel({"up"}, options);
  ASSERT_TRUE(second.ok()) << second.describe();
  const auto now = nlohmann::json::parse(slurp(hub / "hub_lock.json")).at("described").at("pimsel");
  EXPECT_EQ(now.at("image").get<std::string>().rfind("yormund/pimsel:7", 0), 0u) << now.dump();
  EXPECT_FALSE(now.at("description").is_null());
}

TEST_F(ImageRuns, ARenderThatNeverEndsStopsTheCommandAtItsLimitAndLeavesNoContainer) {
  ASSERT_TRUE(docker({"image", "inspect", "yormund/stuck:1"}).ok()) << "build the test images with scripts/images";
  const fs::path hub = box_.make_folder("stuck");
  Sandbox::write_file(hub / "hub_config.yaml", profile_with(only_service("stuck", "yormund/stuck:1")));
  RunOptions options = in_folder(hub);
  // The test build takes the limit of render runs from here; it is 600 seconds otherwise.
  options.env["ZIMBREL_TEST_RUN_LIMIT_SECONDS"] = "5";
  options.timeout = 3min;
  // The regeneration writes the compose file before it renders; the start renders again.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"hub", "regenerate", "--yes"}, std::vector<std::string>{"up"}}) {
    SCOPED_TRACE(command.front());
    const RunResult run = box_.zimbrel(command, options);
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    // The start names the build it pinned (`yormund/stuck:1@sha256:…`).
    EXPECT_THAT(run.err, HasSubstr("`stuck`'s image failed to write its config: `yormund/stuck:1"));
    EXPECT_THAT(run.err, HasSubstr(" did not finish within 5s, so it was stopped"));
    EXPECT_THAT(run.err, Not(HasSubstr("The hub's files are what this Zimbrel generates.")));
    EXPECT_EQ(containers_of("yormund/stuck:1", hub), std::vector<std::string>{});
  }
  ASSERT_TRUE(fs::exists(hub / "docker-compose.yaml"));
}

// The render's image ignores SIGINT as the container's first process: one Ctrl-C still ends the
// command, and the container goes with it.
TEST_F(ImageRuns, OneCtrlCDuringARunOfAnImageThatIgnoresItEndsTheCommandAndItsContainer) {
  ASSERT_TRUE(docker({"image", "inspect", "yormund/stuck:1"}).ok()) << "build the test images with scripts/images";
  const fs::path hub = box_.make_folder("stuck");
  Sandbox::write_file(hub / "hub_config.yaml", profile_with(only_service("stuck", "yormund/stuck:1")));
  auto child = box_.start_zimbrel({"hub", "regenerate", "--yes"}, in_folder(hub));
  // Its own render, by the hub's mark: another test runs the same image.
  bool running = false;
  for (int i = 0; i < 1200 && !running; ++i) {
    std::istringstream mark(fs::exists(hub / ".zimbrel" / "hub-id") ? slurp(hub / ".zimbrel" / "hub-id") : "");
    std::string id;
    mark >> id;
    if (!id.empty()) {
      const RunResult listed = docker({"ps", "--filter", "ancestor=yormund/stuck:1", "--filter", "status=running",
                                       "--filter", "label=zimbrel.hub=" + id, "--format", "{{.Names}}"});
      running = listed.out.find("zimbrel-render-") != std::string::npos;
    }
    if (!running) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(running) << child->stop(SIGKILL).describe();
  const RunResult stopped = child->stop(SIGINT, 2min);
  EXPECT_FALSE(stopped.timed_out) << stopped.describe();
  EXPECT_EQ(stopped.exit_code, 128 + SIGINT) << stopped.describe();
  EXPECT_THAT(stopped.err, HasSubstr("stopped by SIGINT"));
  EXPECT_EQ(containers_of("yormund/stuck:1", hub), std::vector<std::string>{});
}

TEST_F(ImageRuns, AnImageThatPrintsWithoutEndIsStoppedAtTheBound) {
  ASSERT_TRUE(docker({"image", "inspect", "yormund/flood:1"}).ok()) << "build the test images with scripts/images";
  const std::string bound = "`yormund/flood:1` wrote more than 4 MiB of output, far more than any answer, so it was "
                            "stopped";
  const RunResult inspected = box_.zimbrel({"inspect", "--image", "yormund/flood:1"}, with_timeout(3min));
  EXPECT_EQ(inspected.exit_code, 1) << inspected.describe();
  EXPECT_THAT(inspected.err, HasSubstr(bound));

  const fs::path hub = box_.make_folder("flood");
  Sandbox::write_file(hub / "hub_config.yaml", profile_with(only_service("flood", "yormund/flood:1")));
  const RunResult regenerated = box_.zimbrel({"hub", "regenerate", "--yes", hub.string()}, with_timeout(3min));
  EXPECT_EQ(regenerated.exit_code, 1) << regenerated.describe();
  EXPECT_THAT(regenerated.err, HasSubstr("`flood` could not be set up: " + bound));
  EXPECT_FALSE(fs::exists(hub / "docker-compose.yaml")) << "nothing is written before every image answered";
  if (fs::exists(hub / "hub_lock.json")) {
    const auto lock = nlohmann::json::parse(slurp(hub / "hub_lock.json"));
    EXPECT_FALSE(lock.contains("described") && lock.at("described").contains("flood"))
        << "a stopped run is no answer to remember";
  }
  EXPECT_EQ(containers_of("yormund/flood:1"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zimbrel::e2e
