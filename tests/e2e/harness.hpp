// The end-to-end harness: runs the built zimbrel, the Docker client and other programs as child
// processes inside a sandbox (a temporary HOME, data folder and deployment folders), and removes every
// container, network and volume of the sandbox's compose projects when it goes, whether the test
// passed or not.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zimbrel::e2e {

using namespace std::chrono_literals;

struct RunResult {
  int exit_code = -1;  // the exit code, or 128 + the signal that ended the child
  std::string out;
  std::string err;
  bool timed_out = false;

  bool ok() const { return exit_code == 0; }
  // "exit N" with both streams, for failure messages.
  std::string describe() const;
};

struct RunOptions {
  std::filesystem::path cwd;  // empty: the current folder
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout = 120s;
};

inline RunOptions in_folder(std::filesystem::path folder) {
  RunOptions o;
  o.cwd = std::move(folder);
  return o;
}
inline RunOptions with_timeout(std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}
inline RunOptions with_input(std::string input) {
  RunOptions o;
  o.input = std::move(input);
  return o;
}

// Runs argv[0] (looked up on PATH) with the whole environment of this process changed by `env`.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child that keeps running while the test reads its output, for followers such as `logs -f`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until standard output holds `text` or the time runs out; answers whether it appeared.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout);
  // Sends the signal (SIGINT by default) and collects the rest of the output and the exit code.
  RunResult stop(int signal_number = 2, std::chrono::milliseconds timeout = 30s);
  // Waits for the child to end by itself.
  RunResult wait(std::chrono::milliseconds timeout = 60s);
  const std::string& out() const { return result_.out; }

 private:
  void pump(std::chrono::milliseconds budget);
  bool wait_for_text(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout);
  RunResult finish(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool done_ = false;
  RunResult result_;
};

// Runs `docker` with the arguments.
RunResult docker(const std::vector<std::string>& args, const RunOptions& options = {});

// Whether the Docker engine answers; the reason when it does not.
std::optional<std::string> engine_problem();

// The path of the `docker` that PATH finds, for a shim that hands calls on to it; empty when none.
std::string real_engine_program();

// The local socket of the engine the command line talks to, once engine_problem has found it answering
// and the socket has answered with the same engine's id: the harness lists the objects it tears down
// there instead of starting the command line three times. None when the command line is pointed at
// another host or context.
std::optional<std::string> engine_socket();

// GET of an http or https address (https checked against the system's trust store): status and body,
// or status 0 and the transport error.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
HttpAnswer http_get(const std::string& url, std::chrono::milliseconds timeout = 5s);

// The registry the test images are seeded into (host:port).
std::string registry_address();

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // A new deployment folder (its compose project is named after it and torn down with the sandbox).
  std::filesystem::path make_folder(const std::string& name);
  // The compose project name of a folder made by make_folder.
  static std::string project_of(const std::filesystem::path& folder);

  // Writes a file (parents created) under a folder.
  static void write_file(const std::filesystem::path& path, const std::string& text);

  // Runs the built zimbrel with HOME and ZIMBREL_DATA_DIR pointing into the sandbox.
  RunResult zimbrel(const std::vector<std::string>& args, RunOptions options = {}) const;
  std::unique_ptr<Child> start_zimbrel(const std::vector<std::string>& args, RunOptions options = {}) const;
  // Runs any program with the sandbox's environment.
  RunResult run(const std::vector<std::string>& argv, RunOptions options = {}) const;
  // Runs `docker compose` in a folder.
  RunResult compose(const std::filesystem::path& folder, const std::vector<std::string>& args,
                    RunOptions options = {}) const;

  // Removes the containers, networks and volumes of the sandbox's projects now.
  void tear_down_projects();

 private:
  RunOptions with_sandbox_env(RunOptions options) const;

  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path data_dir_;
  std::vector<std::string> projects_;
};

// Removes the containers, networks and volumes of compose projects, from one listing of the engine.
void remove_projects(const std::vector<std::string>& projects);
void remove_project(const std::string& project);

// The names of a project's containers with their state ("running", "exited", ...).
std::map<std::string, std::string> project_containers(const std::string& project);

// A loopback port nothing listens on right now.
int free_port();

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// One service block of a hub profile, for the stand-in service images (health on /health).
std::string standin_service_block(const std::string& name, const std::string& image, bool enabled = true);

// A hub profile for the stand-in images: the given service blocks behind the gateway, with its
// database and cache. The catalogue services of the default set that `services` leaves out are
// there, switched off (a profile without them would get them switched on when read).
struct StandinHub {
  int port = 0;  // the gateway's published port; none when 0
  std::string network = "hub_net";
  std::string services;  // service blocks; pimsel alone when empty
  std::string db_image = "yormund/vaultry:latest";
  bool object_storage = false;
  int grace_seconds = 2;
};
std::string standin_hub_profile(const StandinHub& hub);

// Makes a hub of stand-in images whose profile is written into `hub` ready to start: one
// regeneration asks the images what they are and writes what they said. Its failure, described.
std::optional<std::string> regenerate_standin_hub(const Sandbox& box, const std::filesystem::path& hub);
// The same, then `up` (five minutes at the most).
std::optional<std::string> start_standin_hub(const Sandbox& box, const std::filesystem::path& hub);

}  // namespace zimbrel::e2e
