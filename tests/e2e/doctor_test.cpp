// `zimbrel doctor` against the real engine in its ready state, against the real engine's command line
// with nothing answering at its socket, through a wrapper that hides the compose plugin, against
// stand-in engines, and carrying out a remedy through a stand-in Colima.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "platform/process.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using zimbrel::testing::EngineAnswers;
using zimbrel::testing::engine_script;
using zimbrel::testing::sh_quote;
using zimbrel::testing::write_script;

// Searches the PATH of the test run itself, not the one given to zimbrel. Gives an empty string
// when the program is not found, which callers have to check before linking or wrapping it.
std::string real_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  auto found = platform::find_on_search_path(name, path ? path : "");
  return found.value_or("");
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds a folder of programs that can serve as zimbrel's entire PATH, so a test decides which
// engine exists by what it puts there. Calls through standin() see that folder alone, while calls
// to sandbox_.zimbrel() without options use the machine's real engine.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = sandbox_.root() / "standin-bin";
    fs::create_directories(bin_);
    // git stays reachable for the git row.
    const std::string git = real_program("git");
    // With no git on the machine the link is left out. The tests that use this folder do not check
    // the git row.
    if (!git.empty()) fs::create_symlink(git, bin_ / "git");
  }

  // Runs zimbrel with the stand-in folder alone on PATH.
  RunResult standin(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.env = std::move(env);
    // Set after the caller's variables are taken over, so these three win over whatever the caller
    // passed. DOCKER_HOST and ZIMBREL_ENGINE get no value, so that settings on the machine running
    // the tests do not choose the engine.
    options.env["PATH"] = bin_.string();
    options.env["DOCKER_HOST"] = std::nullopt;
    options.env["ZIMBREL_ENGINE"] = std::nullopt;
    return sandbox_.zimbrel(args, options);
  }

  // In JSON mode the exit code is 0 even when the engine is not ready, and the document's `ready`
  // and `state` carry the verdict. The same findings as text exit with 3. Output that does not
  // parse yields a discarded value instead of throwing here, so is_object() is false for it.
  nlohmann::json json_of(const RunResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.err, "") << "nothing on standard error in JSON mode";
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  Sandbox sandbox_;
  fs::path bin_;
};

TEST_F(Doctor, RealEngineIsReady) {
  auto problem = engine_problem();
  ASSERT_FALSE(problem) << *problem;
  const RunResult text = sandbox_.zimbrel({"doctor"});
  EXPECT_EQ(text.exit_code, 0) << text.describe();
  EXPECT_TRUE(has(text.err, "\u2713 Docker is ready.")) << text.err;
  EXPECT_TRUE(has(text.err, "daemon   API ")) << text.err;
  EXPECT_FALSE(has(text.err, "not found")) << text.err;

  // On a ready engine `--fix` has nothing to carry out and needs no `--yes`: the remedies are an
  // empty array and the exit code stays 0.
  const auto doc = json_of(sandbox_.zimbrel({"doctor", "--json", "--fix"}));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["ready"], true);
  EXPECT_EQ(doc["engine"]["state"], "ready");
  EXPECT_EQ(doc["engine"]["engine"], "docker");
  EXPECT_EQ(doc["engine"]["daemon"], true);
  EXPECT_TRUE(doc["engine"]["api_version"].is_string());
  EXPECT_TRUE(doc["engine"]["memory"].is_number_integer());
  EXPECT_EQ(doc["engine"]["remedies"], nlohmann::json::array());
  EXPECT_EQ(doc["git"]["cli"], true);
  EXPECT_TRUE(doc["git"]["cli_version"].is_string());
  // Pins the exact set of keys. nlohmann::json iterates an object in sorted order, so the expected
  // list is alphabetical whatever order the program printed, and a new key has to be added at its
  // sorted place.
  std::vector<std::string> keys;
  for (auto it = doc["engine"].begin(); it != doc["engine"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_version", "brand", "cli", "cli_version", "compose", "compose_version",
                                            "daemon", "engine", "error", "memory", "platform", "remedies", "state"}));
}

TEST_F(Doctor, RealCommandLineWithNothingAtItsSocket) {
  // Nothing creates this socket, so the real command line fails to connect and supplies its own
  // error text.
  const std::string dead = "unix://" + (sandbox_.root() / "nobody-listens.sock").string();
  const std::string docker = real_program("docker");
  ASSERT_FALSE(docker.empty());
  // Docker's command line alone: a Podman elsewhere on this machine would be asked next.
  fs::create_symlink(docker, bin_ / "docker");
  // standin() would clear DOCKER_HOST, which this test needs, so the options are put together by
  // hand.
  RunOptions options;
  options.env["PATH"] = bin_.string();
  options.env["DOCKER_HOST"] = dead;
  options.env["ZIMBREL_ENGINE"] = std::nullopt;
  const RunResult text = sandbox_.zimbrel({"doctor"}, options);
  EXPECT_EQ(text.exit_code, 3) << text.describe();
  EXPECT_TRUE(has(text.err, "daemon   not answering")) << text.err;
  EXPECT_TRUE(has(text.err, "  Start the daemon\n")) << text.err;
  EXPECT_TRUE(has(text.err, "Docker is not ready: Docker is installed, but the daemon is not answering.")) << text.err;
  EXPECT_FALSE(has(text.err, "doctor --fix")) << "no remedy here has a step the program can run";

  const auto doc = json_of(sandbox_.zimbrel({"doctor", "--json"}, options));
  EXPECT_EQ(doc["ready"], false);
  EXPECT_EQ(doc["engine"]["state"], "no-daemon");
  EXPECT_EQ(doc["engine"]["brand"], "native");
  EXPECT_EQ(doc["engine"]["daemon"], false);
  EXPECT_EQ(doc["engine"]["memory"], nullptr);
  ASSERT_TRUE(doc["engine"]["error"].is_string());
  // The socket's name can only come from the failed connection, so this shows that the cause is
  // passed on in the document.
  EXPECT_TRUE(has(doc["engine"]["error"].get<std::string>(), "nobody-listens.sock")) << doc["engine"]["error"];
  EXPECT_EQ(doc["engine"]["remedies"][0]["title"], "Start the daemon");

  // There is a remedy, but none of its steps can be run by the program. Asking for the fix
  // therefore exits with 1, unlike the plain report's 3.
  const RunResult fix = sandbox_.zimbrel({"doctor", "--fix", "--yes"}, options);
  EXPECT_EQ(fix.exit_code, 1) << fix.describe();
  EXPECT_TRUE(has(fix.err, "nothing here can be fixed automatically \u2014 the steps above need a terminal and, on "
                           "Linux, your own sudo"))
      << fix.err;
}

TEST_F(Doctor, RealEngineWithoutTheComposePlugin) {
  auto problem = engine_problem();
  ASSERT_FALSE(problem) << *problem;
  const std::string docker = real_program("docker");
  ASSERT_FALSE(docker.empty());
  // The wrapper fails when its first argument is `compose` and hands everything else to the real
  // program. For example, `docker compose version` exits with 1 while `docker info` gets the real
  // answer. The real path was found on the outer PATH, so the exec does not come back to this
  // script.
  write_script(bin_ / "docker", "[ \"$1\" = compose ] && { echo \"docker: 'compose' is not a docker command.\" >&2; "
                                "exit 1; }\nexec " +
                                    sh_quote(docker) + " \"$@\"\n");
  const RunResult text = standin({"doctor"});
  EXPECT_EQ(text.exit_code, 3) << text.describe();
  EXPECT_TRUE(has(text.err, "compose  not found")) << text.err;
  EXPECT_TRUE(has(text.err, "  The Compose plugin\n")) << text.err;
  EXPECT_TRUE(has(text.err, "sudo apt-get install -y docker-compose-plugin")) << text.err;
  EXPECT_TRUE(has(text.err, "Docker is installed, but `compose` is not.")) << text.err;

  const auto doc = json_of(standin({"doctor", "--json"}));
  EXPECT_EQ(doc["engine"]["state"], "no-compose");
  EXPECT_EQ(doc["engine"]["compose"], false);
  // The daemon is still reported as up: a lacking plugin must not be mistaken for a daemon that
  // does not answer.
  EXPECT_EQ(doc["engine"]["daemon"], true);
  EXPECT_EQ(doc["ready"], false);
}

TEST_F(Doctor, StandInEngineReportingAnOldCompose) {
  // Compose and the daemon both answer here, only with low versions. The rows must show those
  // versions as reported, and the state is `too-old`, not `no-compose` or `no-daemon`.
  EngineAnswers answers;
  answers.compose_short = "2.12.2";
  answers.version_document = R"({"Server":{"ApiVersion":"1.39"}})";
  write_script(bin_ / "docker", engine_script(answers));
  const RunResult text = standin({"doctor"});
  EXPECT_EQ(text.exit_code, 3) << text.describe();
  EXPECT_TRUE(has(text.err, "compose  2.12.2")) << text.err;
  EXPECT_TRUE(has(text.err, "daemon   API 1.39")) << text.err;
  EXPECT_TRUE(has(text.err, "  Update Docker Engine\n")) << text.err;
  EXPECT_TRUE(has(text.err, "Docker is installed, but too old.")) << text.err;

  const auto doc = json_of(standin({"doctor", "--json"}));
  EXPECT_EQ(doc["engine"]["state"], "too-old");
  EXPECT_EQ(doc["engine"]["compose_version"], "2.12.2");
  EXPECT_EQ(doc["ready"], false);
}

TEST_F(Doctor, NoEngineAtAll) {
  // The folder holds at most the git link, so neither Docker nor Podman can be found.
  const RunResult text = standin({"doctor"});
  EXPECT_EQ(text.exit_code, 3) << text.describe();
  EXPECT_TRUE(has(text.err, "docker   not found")) << text.err;
  EXPECT_TRUE(has(text.err, "  Docker Engine\n")) << text.err;
  EXPECT_TRUE(has(text.err, "or Podman")) << text.err;
  // Even with both flags, JSON mode must exit with 0 and print nothing on standard error. The
  // state it reports is still `missing`.
  const auto doc = json_of(standin({"doctor", "--json", "--fix", "--yes"}));
  EXPECT_EQ(doc["engine"]["state"], "missing");
  EXPECT_EQ(doc["engine"]["engine"], nullptr);
  EXPECT_EQ(doc["ready"], false);
}

// A Docker command line that talks to Colima's socket, and a Colima that brings the daemon up.
class DoctorFix : public Doctor {
 protected:
  void SetUp() override {
    // Has to come first, since it creates the folder the script below is written to.
    Doctor::SetUp();
    marker_ = sandbox_.root() / "daemon-up";
    EngineAnswers answers;
    // The path follows Colima's layout under the sandbox's home, and this is what leads doctor to
    // offer `Start Colima` instead of the general remedy.
    answers.endpoint = "unix://" + (sandbox_.home() / ".colima" / "default" / "docker.sock").string();
    answers.daemon_marker = marker_;
    write_script(bin_ / "docker", engine_script(answers));
  }
  fs::path marker_;
};

TEST_F(DoctorFix, StartsColimaAndChecksAgain) {
  // Accepts only `start`, writes one line to each output stream and then creates the marker, which
  // brings the daemon up. It uses shell builtins alone, because PATH holds no other tools.
  write_script(bin_ / "colima", "[ \"$1\" = start ] || exit 2\necho 'starting colima'\necho 'INFO done' >&2\n: > " +
                                    sh_quote(marker_.string()) + "\n");
  const RunResult hint = standin({"doctor"});
  EXPECT_EQ(hint.exit_code, 3) << hint.describe();
  EXPECT_TRUE(has(hint.err, "  Start Colima\n")) << hint.err;
  EXPECT_TRUE(has(hint.err, "Run `zimbrel doctor --fix` to apply the recommended remedy.")) << hint.err;

  const RunResult refused = standin({"doctor", "--fix"});
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_TRUE(has(refused.err, "`--fix` installs software. Pass --yes to confirm.")) << refused.err;
  // The marker's absence proves that Colima was not run without the confirmation.
  EXPECT_FALSE(fs::exists(marker_));

  const RunResult fix = standin({"doctor", "--fix", "--yes"});
  EXPECT_EQ(fix.exit_code, 0) << fix.describe();
  EXPECT_TRUE(has(fix.err, "  Starting Colima\u2026")) << fix.err;
  // Colima's standard output and standard error both end up on zimbrel's standard error, indented
  // by four spaces.
  EXPECT_TRUE(has(fix.err, "    starting colima")) << fix.err;
  EXPECT_TRUE(has(fix.err, "    INFO done")) << fix.err;
  EXPECT_TRUE(has(fix.err, "Checking again\u2026")) << fix.err;
  EXPECT_TRUE(has(fix.err, "\u2713 Docker is ready.")) << fix.err;
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(DoctorFix, ColimaThatFailsIsReported) {
  write_script(bin_ / "colima", "echo 'no VM today' >&2\nexit 1\n");
  const RunResult fix = standin({"doctor", "--fix", "--yes"});
  EXPECT_EQ(fix.exit_code, 1) << fix.describe();
  EXPECT_TRUE(has(fix.err, "    no VM today")) << fix.err;
  EXPECT_TRUE(has(fix.err, "\u2717 Colima did not start")) << fix.err;
  // A failed start ends the fix, with no second look at the engine.
  EXPECT_FALSE(has(fix.err, "Checking again")) << fix.err;
}

TEST_F(DoctorFix, ColimaKilledBySignalIsAFailureNotACancellation) {
  // The shell kills itself, so the child ends by a signal and has no exit code of its own. That
  // must count as a failure with exit code 1, while a Ctrl-C by the user is a cancellation with
  // exit code 0.
  write_script(bin_ / "colima", "kill -9 $$\n");
  const RunResult fix = standin({"doctor", "--fix", "--yes"});
  EXPECT_EQ(fix.exit_code, 1) << fix.describe();
  EXPECT_TRUE(has(fix.err, "Colima did not start")) << fix.err;
  EXPECT_FALSE(has(fix.err, "Cancelled.")) << fix.err;
}

TEST_F(DoctorFix, StillNotReadyAfterTheStart) {
  // Reports success without creating the marker, so the daemon stays down. The second check
  // decides the result, not Colima's exit code.
  write_script(bin_ / "colima", "exit 0\n");
  const RunResult fix = standin({"doctor", "--fix", "--yes"});
  EXPECT_EQ(fix.exit_code, 1) << fix.describe();
  EXPECT_TRUE(has(fix.err, "still not ready \u2014 Docker is installed, but the daemon is not answering.")) << fix.err;
}

TEST_F(DoctorFix, CtrlCDuringTheStartIsCancelled) {
  // Tells the test that Colima is running, so that the interrupt arrives during the start and not
  // before it.
  const auto started = sandbox_.root() / "colima-started";
  write_script(bin_ / "colima", ": > " + sh_quote(started.string()) + "\nexec /bin/sleep 30\n");
  RunOptions options;
  options.env["PATH"] = bin_.string();
  options.env["DOCKER_HOST"] = std::nullopt;
  options.env["ZIMBREL_ENGINE"] = std::nullopt;
  // standin() returns only when the program has ended, so this run is started in the background
  // with the same three variables.
  auto child = sandbox_.start_zimbrel({"doctor", "--fix", "--yes"}, options);
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(started));
  // Signal 2 is SIGINT, the one a terminal sends for Ctrl-C.
  const RunResult run = child->stop(2);
  EXPECT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_TRUE(has(run.err, "Cancelled.")) << run.err;
}

}  // namespace
}  // namespace zimbrel::e2e
