// The engine a hub was made with drives it: with a `docker` ahead of the real one on PATH that never
// answers its version and a `podman` that answers, a Docker hub's commands fail naming Docker and run
// nothing; without a hub, doctor names the docker that did not answer and goes on with Podman.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The engine program the harness itself runs, found on this process's PATH.
std::string real_docker() {
  const char* path = std::getenv("PATH");
  std::istringstream entries(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(entries, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "docker";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "docker";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HubEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("hub");
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile({}));
    const auto identity = core::folder_identity(hub_);
    ASSERT_TRUE(identity);
    const core::HubRecord record{core::new_hub_id(), *identity, fs::canonical(hub_).string(), Sandbox::project_of(hub_),
                                 "docker", std::nullopt, std::nullopt};
    Sandbox::write_file(hub_ / ".zimbrel" / "hub.json", core::hub_record_text(record));
    fs::permissions(hub_ / ".zimbrel", fs::perms::owner_all);

    shims_ = box_.root() / "shims";
    const std::string real = real_docker();
    // Each shim logs its arguments, then answers "--version" (or not) and hands the rest to the engine.
    write_shim("docker", "exec sleep 300", real);
    write_shim("podman", "echo 'podman version 4.3.1'; exit 0", real);
  }

  void write_shim(const std::string& name, const std::string& on_version, const std::string& real) {
    const fs::path shim = shims_ / name;
    Sandbox::write_file(shim, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls(name).string() + "'\n" +
                                  "if [ \"$1\" = --version ]; then " + on_version + "; fi\nexec '" + real +
                                  "' \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);
  }

  fs::path calls(const std::string& name) const { return box_.root() / (name + ".calls"); }

  RunOptions engines(const fs::path& cwd) const {
    RunOptions options = in_folder(cwd);
    const char* path = std::getenv("PATH");
    options.env["PATH"] = shims_.string() + ":" + (path ? path : "/usr/bin:/bin");
    options.env["ZIMBREL_TEST_CHILD_LIMIT_SECONDS"] = "1";
    options.env["ZIMBREL_ENGINE"] = std::nullopt;
    options.timeout = 60s;
    return options;
  }

  Sandbox box_;
  fs::path hub_;
  fs::path shims_;
};

TEST_F(HubEngine, AHubIsNotDrivenByAnotherEngineWhenItsOwnDoesNotAnswer) {
  const std::string said =
      "was made with Docker, and `docker --version` did not answer within 1s; nothing was done";
  for (const std::vector<std::string>& command : {std::vector<std::string>{"status"}, {"down"}}) {
    fs::remove(calls("docker"));
    const auto run = box_.zimbrel(command, engines(hub_));
    EXPECT_NE(run.exit_code, 0) << command[0] << ": " << run.describe();
    EXPECT_THAT(run.err, HasSubstr(said)) << command[0];
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("Nothing running"))) << command[0];
    EXPECT_EQ(lines_of(calls("docker")), std::vector<std::string>{"--version"}) << command[0] << ": nothing else runs";
    EXPECT_THAT(lines_of(calls("podman")), IsEmpty()) << command[0];
  }

  // The user's preference for the other engine is refused, not ignored, before anything runs.
  fs::remove(calls("docker"));
  RunOptions podman = engines(hub_);
  podman.env["ZIMBREL_ENGINE"] = "podman";
  const auto refused = box_.zimbrel({"status"}, podman);
  EXPECT_NE(refused.exit_code, 0) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("was made with Docker, but ZIMBREL_ENGINE names Podman; nothing was done"));
  EXPECT_THAT(lines_of(calls("docker")), IsEmpty());
  EXPECT_THAT(lines_of(calls("podman")), IsEmpty());
}

TEST_F(HubEngine, DoctorWithoutAHubNamesTheDockerThatDidNotAnswer) {
  const auto run = box_.zimbrel({"doctor"}, engines(box_.root()));
  EXPECT_THAT(run.err, HasSubstr("docker is on this machine, but `docker --version` did not answer within 1s; "
                                 "Podman is used instead."))
      << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Podman is ready.")) << run.describe();
  EXPECT_EQ(run.exit_code, 0) << run.describe();
}

// A docker that answers its version but whose daemon never answers `info`: doctor names it too.
TEST_F(HubEngine, DoctorNamesTheDockerWhoseDaemonDidNotAnswer) {
  Sandbox::write_file(shims_ / "docker", "#!/bin/sh\nif [ \"$1\" = info ]; then exec sleep 300; fi\nexec '" +
                                             real_docker() + "' \"$@\"\n");
  fs::permissions(shims_ / "docker", fs::perms::owner_all);
  const auto run = box_.zimbrel({"doctor"}, engines(box_.root()));
  EXPECT_THAT(run.err, HasSubstr("docker is on this machine, but its daemon did not answer: docker info did not "
                                 "answer within "))
      << run.describe();
  EXPECT_THAT(run.err, HasSubstr("; Podman is used instead.")) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Podman is ready.")) << run.describe();
  EXPECT_EQ(run.exit_code, 0) << run.describe();
}

}  // namespace
}  // namespace zimbrel::e2e
