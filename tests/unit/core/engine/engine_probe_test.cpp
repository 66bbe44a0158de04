#include "core/engine/engine_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/environment.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

using nlohmann::json;
using testing::EngineAnswers;
namespace fs = std::filesystem;

TEST(VersionWord, FirstWordThatStartsWithADigit) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A word counts when a digit comes first or right after a "v", and the "v" is kept. In "version
  // v, then 3" the "v," has no digit behind it and is passed over. Commas at the end are cut, so
  // "1.0,,," gives "1.0".
  const Case cases[] = {
      {"Docker version 27.3.1, build ce12230", "27.3.1"},
      {"Docker Compose version v2.29.7", "v2.29.7"},
      {"git version 2.39.5", "2.39.5"},
      {"podman version 4.3.1", "4.3.1"},
      {"version v, then 3", "3"},
      {"tool 1.0,,, rest", "1.0"},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_word(c.text), c.expected) << c.text;
}

TEST(ReleaseTag, NumbersThenSuffix) {
  struct Case {
    const char* text;
    std::optional<ReleaseTag> expected;
  };
  // The text is split at dots and hyphens. Leading parts that are numbers go into the list, and
  // the first other part starts the suffix, whose parts are joined with hyphens: "1.2.3-rc.1"
  // gives "rc-1". "3+build" is no number, so it belongs to the suffix. In "1..2" the empty middle
  // part ends the numbers, and joining it with "2" gives "-2". Without a number in front there is
  // no tag, and here a leading "v" is not skipped.
  const Case cases[] = {
      {"1.2.3", ReleaseTag{{1, 2, 3}, ""}},
      {"1.2.3-rc.1", ReleaseTag{{1, 2, 3}, "rc-1"}},
      {"1.2.3+build", ReleaseTag{{1, 2}, "3+build"}},
      {"2024-05", ReleaseTag{{2024, 5}, ""}},
      {"1..2", ReleaseTag{{1}, "-2"}},
      {"latest", std::nullopt},
      {"v1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_tag(c.text), c.expected) << c.text;
}

TEST(BrandFromInfo, RulesInOrder) {
  struct Case {
    json info;
    EngineBrand expected;
  };
  // Earlier rules win: the first row names Colima, yet its operating system decides for Docker
  // Desktop. Case is ignored, as "COLIMA" shows. The mere presence of a "host" key, even with
  // null, means Podman. A readable name that matches no rule gives native, while values of the
  // wrong type count as absent and leave the brand unknown.
  const Case cases[] = {
      {{{"Name", "colima"}, {"OperatingSystem", "Docker Desktop"}}, EngineBrand::docker_desktop},
      {{{"Name", "colima"}, {"OperatingSystem", "Ubuntu 24.04"}}, EngineBrand::colima},
      {{{"Name", "x"}, {"OperatingSystem", "Alpine (COLIMA)"}}, EngineBrand::colima},
      {{{"Name", "orbstack"}}, EngineBrand::orb_stack},
      {{{"KernelVersion", "6.9.7-OrbStack"}}, EngineBrand::orb_stack},
      {{{"Name", "lima-rancher-desktop"}}, EngineBrand::rancher_desktop},
      {{{"host", nullptr}, {"Name", "fedora"}}, EngineBrand::podman_desktop},
      {{{"ServerVersion", "24.0.7-rd"}}, EngineBrand::rancher_desktop},
      {{{"Name", "myhost"}}, EngineBrand::native},
      {{{"Name", 5}, {"OperatingSystem", true}}, EngineBrand::unknown},
      {json::object(), EngineBrand::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(brand_from_info(c.info), c.expected) << c.info.dump();
}

TEST(BrandFromInstallation, EndpointAndPlatformDecideWithoutADaemon) {
  // The home folder must not exist: an engine's folder in the tester's real home could decide the
  // brand, as the next test shows.
  platform::MapEnvironment env{{"HOME", "/nonexistent-home"}};
  EngineSearch search = system_engine_search();
  search.env = &env;
  search.flavor = HostFlavor::unix;
  struct Case {
    EngineKind kind;
    std::optional<std::string> endpoint;
    HostPlatform platform;
    EngineBrand expected;
  };
  // A product's own folder or pipe in the endpoint settles the brand. The general socket
  // /var/run/docker.sock names no product, so the platform decides: native on Linux, unknown on
  // macOS. Podman has no endpoint in these rows and is judged by platform alone.
  const Case cases[] = {
      {EngineKind::docker, "unix:///Users/me/.colima/default/docker.sock", HostPlatform::macos, EngineBrand::colima},
      {EngineKind::docker, "unix:///Users/me/.orbstack/run/docker.sock", HostPlatform::macos, EngineBrand::orb_stack},
      {EngineKind::docker, "unix:///Users/me/.rd/docker.sock", HostPlatform::macos, EngineBrand::rancher_desktop},
      {EngineKind::docker, "unix:///Users/me/.docker/run/docker.sock", HostPlatform::macos,
       EngineBrand::docker_desktop},
      {EngineKind::docker, "npipe:////./pipe/dockerDesktopLinuxEngine", HostPlatform::windows,
       EngineBrand::docker_desktop},
      {EngineKind::docker, "unix:///var/run/docker.sock", HostPlatform::linux, EngineBrand::native},
      {EngineKind::docker, std::nullopt, HostPlatform::linux, EngineBrand::native},
      {EngineKind::docker, "unix:///var/run/docker.sock", HostPlatform::macos, EngineBrand::unknown},
      {EngineKind::docker, std::nullopt, HostPlatform::windows, EngineBrand::unknown},
      {EngineKind::podman, std::nullopt, HostPlatform::linux, EngineBrand::native},
      {EngineKind::podman, std::nullopt, HostPlatform::macos, EngineBrand::podman_desktop},
      {EngineKind::podman, std::nullopt, HostPlatform::windows, EngineBrand::podman_desktop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brand_from_installation(c.kind, c.endpoint, c.platform, search), c.expected)
        << c.endpoint.value_or("none") << " on " << platform_text(c.platform);
}

TEST(BrandFromInstallation, RancherFolderInHome) {
  const auto home = std::filesystem::temp_directory_path() / ("zimbrel-rd-" + std::to_string(::getpid()));
  // The same call without this folder gives native in the test above, so the folder has to outrank
  // the Linux default.
  std::filesystem::create_directories(home / ".rd");
  platform::MapEnvironment env{{"HOME", home.string()}};
  EngineSearch search = system_engine_search();
  search.env = &env;
  EXPECT_EQ(brand_from_installation(EngineKind::docker, std::nullopt, HostPlatform::linux, search),
            EngineBrand::rancher_desktop);
  std::filesystem::remove_all(home);
}

TEST(InfoReaders, MemoryAndApiVersion) {
  EXPECT_EQ(memory_from_info(json{{"MemTotal", 1024}}), 1024);
  // A value of the wrong type does not end the search: 1.5 is no integer, so Podman's
  // host.memTotal is read and gives 77. The next number is the largest unsigned 64-bit value and
  // does not fit a signed one, so it gives nothing rather than a negative size. Strings are not
  // converted.
  EXPECT_EQ(memory_from_info(json{{"MemTotal", 1.5}, {"host", {{"memTotal", 77}}}}), 77);
  EXPECT_EQ(memory_from_info(json{{"MemTotal", 18446744073709551615ULL}}), std::nullopt);
  EXPECT_EQ(memory_from_info(json{{"MemTotal", "1024"}}), std::nullopt);
  EXPECT_EQ(memory_from_info(json::object()), std::nullopt);

  // The server's version comes before the client's, and both spellings of the key are read. A
  // server value that is not a string is passed over, so the second check ends with the client's
  // "1.43".
  EXPECT_EQ(api_version_of(json{{"Server", {{"APIVersion", "1.45"}}}, {"Client", {{"APIVersion", "1.47"}}}}), "1.45");
  EXPECT_EQ(api_version_of(json{{"Server", {{"ApiVersion", 1}}}, {"Client", {{"ApiVersion", "1.43"}}}}), "1.43");
  EXPECT_EQ(api_version_of(json{{"Server", nullptr}}), std::nullopt);
}

TEST(EngineIsUsable, ReadsFlagsAndVersionsNotState) {
  EngineReport report;
  report.cli = report.compose = report.daemon = true;
  // The state contradicts the flags on purpose; the answer must still be yes. The versions are
  // absent here, which does not count as old.
  report.state = EngineState::missing;
  EXPECT_TRUE(engine_is_usable(report));
  // The version steps sit right at the thresholds: 2.19.9 and 1.40 are just below, 2.20.0 and 1.41
  // just reach them. The last step fails through the daemon flag alone.
  report.compose_version = "2.19.9";
  EXPECT_FALSE(engine_is_usable(report));
  report.compose_version = "2.20.0";
  report.api_version = "1.40";
  EXPECT_FALSE(engine_is_usable(report));
  report.api_version = "1.41";
  report.daemon = false;
  EXPECT_FALSE(engine_is_usable(report));
}

TEST(DiagnoseEngine, StateFollowsTheFirstMissingPiece) {
  ProbeContext context;
  context.platform = HostPlatform::linux;
  struct Case {
    bool cli, compose, daemon;
    const char* compose_version;
    EngineState expected;
    const char* first_title;
  };
  // The pieces are judged in the order program, Compose, daemon, versions. In the first row
  // Compose and daemon are set, yet the state is missing because the program is not there. An old
  // version counts only when the other pieces are present.
  const Case cases[] = {
      {false, true, true, "2.29.0", EngineState::missing, "Docker Engine"},
      {true, false, true, "2.29.0", EngineState::no_compose, "The Compose plugin"},
      {true, true, false, "2.29.0", EngineState::no_daemon, "Start the daemon"},
      {true, true, true, "2.1.0", EngineState::too_old, "Update Docker Engine"},
      {true, true, true, "2.29.0", EngineState::ready, nullptr},
  };
  for (const auto& c : cases) {
    EngineReport report;
    report.cli = c.cli;
    report.compose = c.compose;
    report.daemon = c.daemon;
    report.compose_version = c.compose_version;
    report.engine = EngineKind::docker;
    report.brand = EngineBrand::native;
    // Differs from the context on purpose. The context's platform has to replace it, and the
    // remedies expected here are those for Linux.
    report.platform = HostPlatform::macos;
    const auto diagnosed = diagnose_engine(report, context);
    EXPECT_EQ(diagnosed.platform, HostPlatform::linux);
    EXPECT_EQ(diagnosed.state, c.expected);
    if (c.first_title) {
      // Stops the test here, because front() on an empty vector is undefined.
      ASSERT_FALSE(diagnosed.remedies.empty());
      EXPECT_EQ(diagnosed.remedies.front().title, c.first_title);
    } else {
      EXPECT_TRUE(diagnosed.remedies.empty());
    }
  }
}

// Fixes the platform to Linux, so that expected brands and remedies do not change with the machine
// that runs the tests.
class ProbeTest : public testing::StandInMachine {
 protected:
  ProbeContext context() const {
    ProbeContext c;
    c.platform = HostPlatform::linux;
    return c;
  }
};

TEST_F(ProbeTest, NoEngineProgram) {
  const auto report = probe_engine(context());
  EXPECT_FALSE(report.cli || report.compose || report.daemon);
  EXPECT_FALSE(report.cli_version || report.error || report.engine);
  EXPECT_EQ(report.brand, EngineBrand::unknown);
  EXPECT_EQ(report.state, EngineState::missing);
  // The remedy is read by index below, so a wrong count has to end the test first.
  ASSERT_EQ(report.remedies.size(), 2u);
  EXPECT_EQ(report.remedies[0].title, "Docker Engine");
}

TEST_F(ProbeTest, ReadyDockerAndTheChoiceIsKept) {
  add_engine("docker", EngineAnswers{});
  const auto report = probe_engine(context());
  EXPECT_TRUE(report.cli && report.compose && report.daemon);
  EXPECT_EQ(report.cli_version, "27.3.1");
  // Without a "v", this comes from `compose version --short`; the long answer would have given
  // "v2.29.7".
  EXPECT_EQ(report.compose_version, "2.29.7");
  EXPECT_EQ(report.api_version, "1.47");
  EXPECT_EQ(report.memory, 8000000000);
  EXPECT_EQ(report.engine, EngineKind::docker);
  EXPECT_EQ(report.brand, EngineBrand::native);
  EXPECT_EQ(report.state, EngineState::ready);
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_TRUE(engine_is_usable(report));
  EXPECT_EQ(selected_engine().kind, EngineKind::docker);
}

// Each question reaches the engine once: the search's "--version" answers the CLI's version.
TEST_F(ProbeTest, AsksEachQuestionOnce) {
  // The answering script gets a name that the search does not look for. The "docker" written below
  // adds its arguments to the log and hands over with exec, so output and exit status reach the
  // probe unchanged.
  add_engine("docker-answers", EngineAnswers{});
  const std::filesystem::path runs_log = root() / "runs";
  testing::write_script(bin() / "docker", "printf '%s\\n' \"$*\" >> " + testing::sh_quote(runs_log.string()) + "\nexec " +
                                              testing::sh_quote((bin() / "docker-answers").string()) + " \"$@\"\n");
  const auto report = probe_engine(context());
  EXPECT_EQ(report.cli_version, "27.3.1");
  EXPECT_EQ(report.state, EngineState::ready);
  std::vector<std::string> runs;
  std::ifstream in(runs_log);
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  // The list is exact, so order counts too. The long Compose query and the context query are
  // missing from it: the short version answered, and `info` was enough to find the brand.
  EXPECT_EQ(runs, (std::vector<std::string>{"--version", "info --format {{json .}}", "compose version --short",
                                            "version --format {{json .}}"}));
}

TEST_F(ProbeTest, StoppedDaemonKeepsTheFailureAndStillFindsTheBrand) {
  EngineAnswers answers;
  answers.info = std::nullopt;
  // With no `info` to read, the brand has to come from the context's endpoint, and ".colima" in
  // its path gives it.
  answers.endpoint = "unix://" + home().string() + "/.colima/default/docker.sock";
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  EXPECT_TRUE(report.cli);
  EXPECT_TRUE(report.compose);
  EXPECT_FALSE(report.daemon);
  EXPECT_EQ(report.error, answers.info_error);
  EXPECT_EQ(report.memory, std::nullopt);
  EXPECT_EQ(report.api_version, std::nullopt);
  EXPECT_EQ(report.state, EngineState::no_daemon);
  EXPECT_EQ(report.brand, EngineBrand::colima);
  ASSERT_FALSE(report.remedies.empty());
  EXPECT_EQ(report.remedies[0].title, "Start Colima");
}

TEST_F(ProbeTest, DockerHostOutranksTheContext) {
  EngineAnswers answers;
  answers.info = std::nullopt;
  answers.endpoint = "unix:///Users/me/.colima/default/docker.sock";
  add_engine("docker", answers);
  // Without the variable, the context's endpoint would lead to Colima, as in the test above. The
  // variable's path names no product, so on Linux the brand becomes native and the first remedy
  // changes with it.
  env_.set("DOCKER_HOST", "unix:///tmp/nothing-listens-here.sock");
  const auto report = probe_engine(context());
  EXPECT_EQ(report.brand, EngineBrand::native);
  EXPECT_EQ(report.remedies.at(0).title, "Start the daemon");
}

TEST_F(ProbeTest, SilentFailureGivesTheExitStatus) {
  EngineAnswers answers;
  answers.info = std::nullopt;
  answers.info_error = "";
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  EXPECT_EQ(report.error, "exited with exit code: 1");
}

TEST_F(ProbeTest, PodmanAnswersWhenDockerDoesNot) {
  EngineAnswers docker;
  // Docker still answers `--version`, so it is a valid candidate until its daemon fails to answer.
  docker.info = std::nullopt;
  add_engine("docker", docker);
  EngineAnswers podman;
  podman.version = "podman version 4.3.1";
  podman.info = R"({"host":{"memTotal":4096},"store":{}})";
  add_engine("podman", podman);
  const auto report = probe_engine(context());
  EXPECT_EQ(report.engine, EngineKind::podman);
  // Docker's failure must not remain as the error of a report that describes a working Podman.
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_TRUE(report.daemon);
  // The "host" key in the answer decides this, even though the platform is Linux.
  EXPECT_EQ(report.brand, EngineBrand::podman_desktop);
  EXPECT_EQ(report.memory, 4096);
  EXPECT_EQ(report.cli_version, "4.3.1");
  EXPECT_EQ(selected_engine().kind, EngineKind::podman);
}

// An engine whose daemon did not answer is named when another engine is used in its place.
TEST_F(ProbeTest, NamesTheEngineWhoseDaemonDidNotAnswerWhenAnotherIsUsed) {
  struct Case {
    const char* name;
    int docker_info_sleep;
    bool docker_info;
    bool podman_info;
    std::optional<EngineKind> engine;
    std::vector<std::string> warnings;  // each as it starts, then "; Podman is used instead."
  };
  const std::string daemon = "docker is on this machine, but its daemon did not answer: ";
  // In the first row `info` would answer after 30 seconds, far beyond the budget set below. Its
  // expected text stops before the number, because the exact limit is not part of this check. When
  // neither daemon answers, Docker stays the engine and no warning is due, since nothing is used
  // in its place.
  const Case cases[] = {
      {"docker info hangs", 30, true, true, EngineKind::podman, {daemon + "docker info did not answer within "}},
      {"docker info fails", 0, false, true, EngineKind::podman,
       {daemon + "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"}},
      {"neither answers", 0, false, false, EngineKind::docker, {}},
      {"docker answers", 0, true, true, EngineKind::docker, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::create_directories(bin());
    EngineAnswers docker;
    docker.info_sleep_seconds = c.docker_info_sleep;
    if (!c.docker_info) docker.info = std::nullopt;
    add_engine("docker", docker);
    EngineAnswers podman;
    podman.version = "podman version 4.3.1";
    podman.info = c.podman_info ? std::optional<std::string>(R"({"host":{"memTotal":4096},"store":{}})") : std::nullopt;
    add_engine("podman", podman);
    auto probe = context();
    probe.info_budget = std::chrono::milliseconds(2000);
    const auto report = probe_engine(probe);
    EXPECT_EQ(report.engine, c.engine);
    // The loop below indexes both lists, so differing sizes must stop the test.
    ASSERT_EQ(report.unanswered.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string warning = unanswered_program_warning(report.unanswered[i], report.engine);
      EXPECT_TRUE(warning.starts_with(c.warnings[i])) << warning;
      EXPECT_TRUE(warning.ends_with("; Podman is used instead.")) << warning;
    }
  }
}

// A program on the machine that does not answer its version is named, and the engine probed instead.
TEST_F(ProbeTest, NamesAProgramThatDidNotAnswerItsVersion) {
  struct Case {
    const char* name;
    bool docker_there;
    bool docker_answers;
    bool podman_there;
    bool podman_answers;
    std::optional<std::string> preference;
    std::optional<EngineKind> engine;
    std::vector<std::string> warnings;
  };
  const std::string docker_failed = "docker is on this machine, but `docker --version` failed: exited with exit code: 1";
  const std::string podman_failed = "podman is on this machine, but `podman --version` failed: exited with exit code: 1";
  // A warning ends with the replacement's name if there is one, and with a plain full stop if no
  // engine was found. In the last row Podman is tried first because it is preferred; its failure
  // must yield one warning, not a second one when the search goes on to Docker.
  const Case cases[] = {
      {"docker fails, podman answers", true, false, true, true, std::nullopt, EngineKind::podman,
       {docker_failed + "; Podman is used instead."}},
      {"docker fails alone", true, false, false, false, std::nullopt, std::nullopt, {docker_failed + "."}},
      {"no docker at all", false, false, true, true, std::nullopt, EngineKind::podman, {}},
      {"both answer", true, true, true, true, std::nullopt, EngineKind::docker, {}},
      {"preferred podman fails, asked once", true, true, true, false, "podman", EngineKind::docker,
       {podman_failed + "; Docker is used instead."}},
  };
  for (const auto& c : cases) {
    // Some rows need a program to be absent, and the row before may have written it.
    fs::remove_all(bin());
    fs::create_directories(bin());
    env_.set("ZIMBREL_ENGINE", c.preference);
    EngineAnswers docker;
    if (!c.docker_answers) docker.version = std::nullopt;
    if (c.docker_there) add_engine("docker", docker);
    EngineAnswers podman;
    podman.version = c.podman_answers ? std::optional<std::string>("podman version 4.3.1") : std::nullopt;
    if (c.podman_there) add_engine("podman", podman);
    // The choice of the row before is not forgotten here. Row three ends with Podman and row four
    // with Docker, so probe_engine has to search afresh each time.
    const auto report = probe_engine(context());
    EXPECT_EQ(report.engine, c.engine) << c.name;
    std::vector<std::string> warnings;
    for (const auto& u : report.unanswered) warnings.push_back(unanswered_program_warning(u, report.engine));
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

// A hub's engine is the one probed, even when another would answer; its "--version" is not asked again.
TEST_F(ProbeTest, AHubsEngineIsProbedAloneAndAskedItsVersionOnce) {
  // Docker's daemon is down while Podman would answer completely. In an ordinary search this would
  // lead to Podman, so Docker as the result shows that the hub's engine is kept.
  EngineAnswers stopped;
  stopped.info = std::nullopt;
  add_engine("docker-answers", stopped);
  const fs::path runs_log = root() / "runs";
  // Writes a program that logs its own name with its arguments and then becomes the target script.
  // The name in front lets the checks below tell which program ran.
  const auto logged = [&](const std::string& name, const std::string& target) {
    testing::write_script(bin() / name, "printf '%s %s\\n' " + name + " \"$*\" >> " +
                                            testing::sh_quote(runs_log.string()) + "\nexec " +
                                            testing::sh_quote((bin() / target).string()) + " \"$@\"\n");
  };
  logged("docker", "docker-answers");
  EngineAnswers podman;
  podman.version = "podman version 4.3.1";
  add_engine("podman-answers", podman);
  logged("podman", "podman-answers");

  // Both scripts have to exist by now, because they are in place of the engines from this call on.
  // The log covers this call and the probe together, so the count of one below means that they do
  // not both ask for the version.
  ASSERT_TRUE(use_hub_engine(EngineKind::docker, root()));
  const auto report = probe_engine(context());
  EXPECT_EQ(report.engine, EngineKind::docker);
  EXPECT_EQ(report.cli_version, "27.3.1");
  EXPECT_FALSE(report.daemon);
  EXPECT_EQ(selected_engine().kind, EngineKind::docker);
  std::vector<std::string> runs;
  std::ifstream in(runs_log);
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "docker --version"), 1) << ::testing::PrintToString(runs);
  // A single line starting with "podman" would mean that the other engine was run too.
  for (const auto& run : runs) EXPECT_TRUE(run.starts_with("docker ")) << run;
}

TEST_F(ProbeTest, UnknownEngineVariableSearchesBothKinds) {
  add_engine("docker", EngineAnswers{});
  // Blanks and capitals make this differ from the plain "podman" used elsewhere. Docker, the one
  // program present, must still be found and reported as ready.
  env_.set("ZIMBREL_ENGINE", " PODMAN ");
  const auto report = probe_engine(context());
  EXPECT_EQ(report.engine, EngineKind::docker);
  EXPECT_EQ(report.state, EngineState::ready);
}

TEST_F(ProbeTest, EngineVariableLimitsTheCandidates) {
  EngineAnswers docker;
  add_engine("docker", docker);
  EngineAnswers podman;
  // Podman answers its version, so the preference holds although its daemon is down and Docker's
  // would answer. This differs from the version test above, where a preferred Podman that fails
  // `--version` gives way to Docker.
  podman.info = std::nullopt;
  add_engine("podman", podman);
  env_.set("ZIMBREL_ENGINE", "podman");
  const auto report = probe_engine(context());
  EXPECT_EQ(report.engine, EngineKind::podman);
  EXPECT_FALSE(report.daemon);
  // Without an `info` answer there is no "host" key to read, so the brand follows from the Linux
  // platform and not from the daemon.
  EXPECT_EQ(report.brand, EngineBrand::native);
  EXPECT_EQ(report.remedies.at(0).title, "Start the Podman service");
}

TEST_F(ProbeTest, LongComposeAnswerWhenShortFails) {
  EngineAnswers answers;
  answers.compose_short = std::nullopt;
  add_engine("docker", answers);
  // The long answer is a sentence; its version word is taken with the "v" still on it.
  EXPECT_EQ(probe_engine(context()).compose_version, "v2.29.7");
}

TEST_F(ProbeTest, NoComposeAtAll) {
  EngineAnswers answers;
  // Both forms must fail before Compose counts as absent. The daemon still answers here, so the
  // state names Compose as the first missing piece.
  answers.compose_short = std::nullopt;
  answers.compose_long = std::nullopt;
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  EXPECT_FALSE(report.compose);
  EXPECT_EQ(report.compose_version, std::nullopt);
  EXPECT_EQ(report.state, EngineState::no_compose);
  EXPECT_EQ(report.remedies.at(0).title, "The Compose plugin");
}

TEST_F(ProbeTest, OldComposeIsTooOld) {
  EngineAnswers answers;
  // Below the minimum of 2.20, because 12 is less than 20 as a number. Compose and daemon both
  // answer, so the version alone makes this engine unusable.
  answers.compose_short = "2.12.2";
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  EXPECT_EQ(report.state, EngineState::too_old);
  EXPECT_FALSE(engine_is_usable(report));
}

TEST_F(ProbeTest, InfoThatIsNotJsonGivesTheReaderError) {
  EngineAnswers answers;
  answers.info = "not json";
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  // The program exits with 0, but the daemon counts as answering only if its output can be read as
  // JSON.
  EXPECT_FALSE(report.daemon);
  ASSERT_TRUE(report.error);
  // The "n" of "not" begins like null, and the "o" in column 2 breaks that word, which is where
  // the reader stops.
  EXPECT_EQ(*report.error, "expected ident at line 1 column 2");
}

TEST_F(ProbeTest, SlowInfoRunsIntoTheSharedBudget) {
  EngineAnswers answers;
  answers.info_sleep_seconds = 30;
  add_engine("docker", answers);
  auto c = context();
  // Much shorter than the 30 seconds of sleep, so the query is cut off instead of holding up the
  // test.
  c.info_budget = std::chrono::milliseconds(2000);
  const auto report = probe_engine(c);
  EXPECT_FALSE(report.daemon);
  // The message names the limit that this query ran under, which is shorter than the whole budget
  // of 2000 ms.
  EXPECT_EQ(report.error, "docker info did not answer within 1s");
}

TEST_F(ProbeTest, PodmanAnsweringInfoSlowlyIsWaitedForPastTheSharedBudget) {
  EngineAnswers podman;
  podman.version = "podman version 4.3.1";
  podman.info = R"({"host":{"memTotal":4096},"store":{}})";
  podman.info_sleep_seconds = 2;
  add_engine("podman", podman);
  auto c = context();
  // Podman sleeps for two seconds, four times this budget, and must still be read. A separate
  // minimum for Podman's `info` outranks the shared budget.
  c.info_budget = std::chrono::milliseconds(500);
  const auto report = probe_engine(c);
  EXPECT_TRUE(report.daemon) << report.error.value_or("");
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_EQ(report.memory, 4096);

  // With the minimum lowered to one second, the same script is too slow. The limit in the message
  // is this minimum and not the 500 ms budget.
  c.podman_info_floor = std::chrono::milliseconds(1000);
  const auto hurried = probe_engine(c);
  EXPECT_FALSE(hurried.daemon);
  EXPECT_EQ(hurried.error, "docker info did not answer within 1s");
}

TEST_F(ProbeTest, FailedVersionQueryLeavesNoApiAndNoError) {
  EngineAnswers answers;
  answers.version_document = std::nullopt;
  add_engine("docker", answers);
  const auto report = probe_engine(context());
  EXPECT_TRUE(report.daemon);
  // The API version is a detail that may be absent. A failed query for it must neither mark the
  // daemon as down nor leave an error, since `info` has already answered.
  EXPECT_EQ(report.api_version, std::nullopt);
  EXPECT_EQ(report.error, std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
