/*
 * Lets probe tests run real child processes without a real engine. EngineAnswers is turned by
 * engine_script into a shell `case` over the whole command line, and write_script puts that into
 * bin/, where the search finds it by its file name. StandInMachine clears the remembered engine
 * before and after each test, since that choice is shared by the process. Environment changes go
 * through ScopedEnvironment, so they are undone when the fixture object is destroyed, after
 * TearDown.
 */
#pragma once

// Stand-in programs written into a temporary folder, and a fixture that puts that folder alone
// on PATH with a home folder of its own.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"

namespace zimbrel::testing {

namespace fs = std::filesystem;

// Writes an executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the script is complete
  // on disk before its mode changes and it can be run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Inside single quotes the shell treats nothing as special except the closing quote. A quote in
// the text therefore ends the string, adds an escaped quote and opens a new string: it's becomes
// 'it'\''s'.
inline std::string sh_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// How a stand-in engine answers each query; an absent answer makes that query fail.
struct EngineAnswers {
  std::optional<std::string> version = "Docker version 27.3.1, build ce12230";
  std::optional<std::string> info = R"({"Name":"box","OperatingSystem":"Debian GNU/Linux 12","MemTotal":8000000000})";
  // Written to standard error when `info` is absent, or while the daemon marker does not exist.
  std::string info_error = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  int info_sleep_seconds = 0;
  std::optional<std::string> compose_short = "2.29.7";
  std::optional<std::string> compose_long = "Docker Compose version v2.29.7";
  std::optional<std::string> version_document = R"({"Client":{"APIVersion":"1.47"},"Server":{"ApiVersion":"1.47"}})";
  std::optional<std::string> endpoint = "unix:///var/run/docker.sock";
  // When set, `info` answers only once this file exists (a daemon that a remedy starts).
  std::optional<fs::path> daemon_marker;
};

// The pattern is quoted so that the shell compares it literally instead of as a glob. An absent
// answer exits with 1 and prints nothing.
inline std::string answer_case(const std::string& pattern, const std::optional<std::string>& answer) {
  if (!answer) return "  " + sh_quote(pattern) + ") exit 1 ;;\n";
  return "  " + sh_quote(pattern) + ") printf '%s\\n' " + sh_quote(*answer) + "; exit 0 ;;\n";
}

inline std::string engine_script(const EngineAnswers& a) {
  // "$*" joins the arguments with blanks, so a pattern must equal the whole command line. That is
  // why `compose version` can't catch `compose version --short`, whatever their order.
  std::string body = "case \"$*\" in\n";
  body += answer_case("--version", a.version);
  std::string info = "  'info --format {{json .}}')";
  if (a.info_sleep_seconds > 0) info += " /bin/sleep " + std::to_string(a.info_sleep_seconds) + ";";
  if (a.daemon_marker)
    info += " if [ ! -e " + sh_quote(a.daemon_marker->string()) + " ]; then printf '%s\\n' " + sh_quote(a.info_error) +
            " >&2; exit 1; fi;";
  if (a.info)
    info += " printf '%s\\n' " + sh_quote(*a.info) + "; exit 0 ;;\n";
  else
    info += " printf '%s\\n' " + sh_quote(a.info_error) + " >&2; exit 1 ;;\n";
  body += info;
  body += answer_case("compose version --short", a.compose_short);
  body += answer_case("compose version", a.compose_long);
  body += answer_case("version --format {{json .}}", a.version_document);
  // The `json` template prints a JSON string, so the endpoint is wrapped in double quotes.
  body += answer_case("context inspect --format {{json .Endpoints.docker.Host}}",
                      a.endpoint ? std::optional<std::string>("\"" + *a.endpoint + "\"") : std::nullopt);
  body += "  *) exit 1 ;;\nesac\n";
  return body;
}

// Saves the variables it changes and puts them back afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The value is saved on the first change only; a second set of the same name would otherwise
    // record the test's own value as the original. It is copied because setenv may invalidate the
    // pointer from getenv.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      // A variable that did not exist is removed again, which is not the same as being empty.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder holding bin/ (alone on PATH) and home/ (HOME).
class StandInMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel test processes out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("zimbrel-standin-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(home());
    env_.set("PATH", bin().string());
    env_.set("HOME", home().string());
    // Settings of the developer's shell must not steer the search or the endpoint.
    env_.set("ZIMBREL_ENGINE", std::nullopt);
    env_.set("DOCKER_HOST", std::nullopt);
    core::forget_engine();
  }
  void TearDown() override {
    core::forget_engine();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path bin() const { return root_ / "bin"; }
  fs::path home() const { return root_ / "home"; }
  fs::path root() const { return root_; }
  void add_engine(const std::string& name, const EngineAnswers& answers) {
    write_script(bin() / name, engine_script(answers));
  }

  ScopedEnvironment env_;
  fs::path root_;
};

}  // namespace zimbrel::testing
