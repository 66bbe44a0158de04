// `hub create` as the built program: a hub that runs its own coordination server created, started
// and answering behind its gateway; the dry run that changes nothing; the refusals; the wizard on a
// terminal, and Ctrl-C in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/processes.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program's `hub create` with a coordination server inside the hub's own stack, so
// nobody has to accept anything and the engine is the main outside party. Plain runs wait for the
// program to end and check its exit code and output; the wizard tests type into a pseudo-terminal;
// the signal tests start it in the background, wait for a line of its progress and then stop it.
// What is left behind is checked in the folder, the data directory, the process table and the
// engine's containers. The order within a test matters: a key or signal is sent only once the
// awaited text has appeared.
class HubCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  // Asked for anew on each call, so a stack started here does not depend on the default ports
  // being unused on this machine.
  std::vector<std::string> ports() {
    return {"--http-port", std::to_string(free_port()), "--https-port", std::to_string(free_port())};
  }
  Sandbox box_;
};

TEST_F(HubCreate, AnOwnServerHubIsCreatedStartedAndAnswersBehindItsGateway) {
  const fs::path folder = box_.make_folder("lab");
  // The folder is element 2, which the repeated creation below relies on.
  std::vector<std::string> args{"hub", "create", folder.string(), "--server", "local", "--yes", "--identifier", "lab"};
  for (auto& p : ports()) args.push_back(p);
  const RunResult created = box_.zimbrel(args, with_timeout(std::chrono::minutes(10)));
  ASSERT_TRUE(created.ok()) << created.describe();
  EXPECT_EQ(created.out, folder.string() + "\n");
  EXPECT_THAT(created.err, HasSubstr("  coordination  its own, in this stack\n"));
  EXPECT_THAT(created.err, HasSubstr("  Asking the images what they are\u2026\n"));
  EXPECT_THAT(created.err, HasSubstr("  wrote docker-compose.yaml\n"));
  EXPECT_THAT(created.err, HasSubstr("  Starting the stack\u2026\n"));
  EXPECT_THAT(created.err, HasSubstr("\u2713 Hub created at " + folder.string() + "\n"));
  EXPECT_THAT(created.err, HasSubstr("is in secrets/access.json."));

  // The program's own limit of 300 seconds is shorter than the 6 minutes the harness allows, so a
  // hub that never gets ready is reported by `wait` itself and not cut off from outside.
  const RunResult waited = box_.zimbrel({"wait", folder.string(), "--timeout", "300"}, with_timeout(std::chrono::minutes(6)));
  ASSERT_TRUE(waited.ok()) << waited.describe();
  for (const char* row : {"\u2713 plenn", "\u2713 ostel", "\u2713 tarrow", "\u2713 pimsel", "\u2713 s3"})
    EXPECT_THAT(waited.err, HasSubstr(row)) << row;

  const RunResult listed = box_.zimbrel({"list"});
  EXPECT_THAT(listed.out + listed.err, HasSubstr(folder.string()));

  // The folder holds a hub now: a second creation is refused with the front end's own message.
  args[2] = folder.string();
  // The same arguments as before, so the hub now in the folder is what makes the difference.
  const RunResult again = box_.zimbrel(args);
  EXPECT_EQ(again.exit_code, 1) << again.describe();
  EXPECT_THAT(again.err, HasSubstr(folder.string() + " already holds a hub"));

  // The fixture has no TearDown, so the test brings its running stack down here, volumes included.
  const RunResult down = box_.zimbrel({"down", "--volumes", "--yes", folder.string()});
  EXPECT_TRUE(down.ok()) << down.describe();
}

// Every engine command zimbrel runs goes through a logging shim in front of the real client, so
// the test sees what the dry run asked of the engine without racing other users of the engine.
TEST_F(HubCreate, TheDryRunCreatesNothingAnywhere) {
  // Two levels below `deployments`, neither made by the test, so that a dry run which made just
  // the parent would be noticed too.
  const fs::path folder = box_.root() / "deployments" / "rehearsal" / "lab";
  // Looked up before the shim exists: the shim has to call the real client by this path, since a
  // plain `docker` would find the shim again and loop.
  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  const fs::path shim = box_.root() / "shim";
  const fs::path log = box_.root() / "engine-commands.log";
  // `$*` logs a command's arguments on one line, while `"$@"` passes them on unchanged. `exec`
  // replaces the shell, so the caller gets the real client's exit status.
  Sandbox::write_file(shim / "docker", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log.string() + "'\nexec '" + real +
                                           "' \"$@\"\n");
  // A file without the execute bit would be passed over in the PATH search, and the real client
  // would run unlogged.
  fs::permissions(shim / "docker", fs::perms::owner_all);
  RunOptions options;
  options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");

  const RunResult dry =
      box_.zimbrel({"hub", "create", folder.string(), "--server", "local", "--yes", "--dry-run"}, options);
  ASSERT_TRUE(dry.ok()) << dry.describe();
  EXPECT_THAT(dry.err, HasSubstr("  Would write:\n  configs/Caddyfile\n"));
  EXPECT_THAT(dry.err, HasSubstr("  docker-compose.yaml\n"));
  EXPECT_THAT(dry.err, HasSubstr("  Nothing was created. Drop --dry-run to do it for real.\n"));
  EXPECT_THAT(dry.err, Not(HasSubstr("Asking the images")));
  EXPECT_FALSE(fs::exists(folder.parent_path())) << "no folder is made";
  EXPECT_TRUE(fs::is_empty(box_.data_dir())) << "no registry is written";

  // Only questions reach the engine: no container, volume, network or image is made.
  const std::string asked = slurp(log);
  // A control for the check below: a known command goes through the same PATH and must add exactly
  // its own line. Without it, an empty log could also mean that the shim was never used.
  ASSERT_TRUE(box_.run({"docker", "version", "--format", "{{.Client.Version}}"}, options).ok());
  ASSERT_EQ(slurp(log), asked + "version --format {{.Client.Version}}\n") << "the shim is first on PATH";
  std::istringstream commands(asked);
  for (std::string line; std::getline(commands, line);) {
    for (const char* verb : {"create", "run", "up", "start", "pull", "build", "import", "load", "tag", "push"}) {
      // The added spaces make a verb match only as a whole word, also at either end of the line:
      // `compose up` becomes ` compose up ` and is caught by ` up `, while `--pull` is not taken
      // for `pull`.
      EXPECT_THAT(" " + line + " ", Not(HasSubstr(std::string(" ") + verb + " "))) << line;
    }
  }
}

TEST_F(HubCreate, RefusalsWithTheirTextsAndExitCodes) {
  struct Case {
    std::vector<std::string> flags;
    int exit_code;
    // Empty where only the exit code is checked, since any output contains the empty string.
    std::string text;
  };
  // `--identifier=-lab` is written with an equals sign because its value starts with a dash and
  // could be read as another flag.
  const Case cases[] = {
      {{"--identifier", "a"}, 2, "The hub identifier must be 2 to 60 characters; `a` is 1."},
      {{"--identifier=-lab"}, 2, "The hub identifier `-lab` may only use letters"},
      {{"--wizard"}, 1, "--wizard asks questions, and this is not a terminal \u2014 pass the answers as flags"},
      {{"--mesh-only", "--mesh", "none"}, 1, "`--mesh-only` needs a mesh \u2014 drop `--mesh none`"},
      {{"--server", "https://coord.invalid", "--mesh", "manual"}, 1,
       "`--mesh manual` needs a key \u2014 pass --mesh-key or set ZIMBREL_MESH_KEY"},
      {{"--services", "pimsel,nothing"}, 1, "unknown service `nothing`"},
      {{"--debug", "cobbard", "--services", "pimsel"}, 1, "--debug cobbard: this hub does not run cobbard"},
      {{"--image", "pimsel="}, 1, "--image pimsel=: expected SERVICE=IMAGE"},
      {{"--image", "nothing=x/y:1"}, 2, "This hub runs no service called `nothing` to give an image to"},
      {{"--wizard", "--yes"}, 2, ""},
  };
  for (const Case& c : cases) {
    const fs::path folder = box_.make_folder("refused");
    std::vector<std::string> args{"hub", "create", folder.string(), "--no-start"};
    bool server_given = false;
    // Compares whole arguments, so a case that names a server must pass `--server` and its value
    // as two elements.
    for (const auto& f : c.flags) server_given = server_given || f == "--server";
    if (!server_given) args.insert(args.end(), {"--server", "local"});
    bool wizard = false;
    for (const auto& f : c.flags) wizard = wizard || f == "--wizard";
    // `--wizard` together with `--yes` is a refusal of its own, with exit code 2. Adding `--yes`
    // to the plain `--wizard` case would hide the one about the missing terminal, which exits with
    // 1.
    if (!wizard) args.push_back("--yes");
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult run = box_.zimbrel(args, with_timeout(std::chrono::minutes(5)));
    // Expectations, not assertions, so one wrong refusal does not keep the remaining cases from
    // running.
    EXPECT_EQ(run.exit_code, c.exit_code) << run.describe();
    EXPECT_THAT(run.err, HasSubstr(c.text)) << run.describe();
    EXPECT_FALSE(fs::exists(folder / "hub_config.yaml"));
  }
}

TEST_F(HubCreate, TheWizardOnATerminalTakesDefaultsAndAsksARefusedAnswerAgain) {
  const fs::path folder = box_.root() / "deployments" / "wizard-lab";
  // The HTTPS port is given as 2800 so that typing the same number for HTTP later makes the two
  // collide. With `--dry-run`, even a wizard that got through would create no hub.
  PtyChild child(box_, {"hub", "create", folder.string(), "--server", "local", "--identifier", "lab", "--dry-run",
                        "--services", "pimsel,wendle", "--wizard", "--https-port", "2800"},
                 box_.root());
  ASSERT_TRUE(child.wait_for("[x] Pimsel")) << child.shown();
  EXPECT_THAT(child.shown(), HasSubstr("[x] Wendle"));
  EXPECT_THAT(child.shown(), HasSubstr("[ ] Tarrow"));
  // Enter on a terminal sends a carriage return, which here accepts the answer already marked.
  child.type("\r");
  ASSERT_TRUE(child.wait_for("Where should the data live?")) << child.shown();
  child.type("\r");
  ASSERT_TRUE(child.wait_for("> No mesh")) << child.shown() << "\nan own server starts on no mesh";
  child.type("\r");
  ASSERT_TRUE(child.wait_for("HTTP port (2754): ")) << child.shown();
  // Not a number, so the question has to come back instead of ending the wizard.
  child.type("eighty\r");
  ASSERT_TRUE(child.wait_for("a port is a whole number from 0 to 65535")) << child.shown();
  child.type("2800\r");
  // The default in brackets is the flag's value. Enter takes it, both ports are then 2800, and the
  // creation is refused with exit code 1.
  ASSERT_TRUE(child.wait_for("HTTPS port (2800): ")) << child.shown();
  child.type("\r");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_THAT(child.shown(), HasSubstr("the two ports must differ"));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HubCreate, CtrlCInTheWizardLeavesNoFolderBehind) {
  const fs::path folder = box_.root() / "deployments" / "new" / "lab";
  PtyChild child(box_, {"hub", "create", folder.string(), "--server", "local", "--identifier", "lab"}, box_.root());
  ASSERT_TRUE(child.wait_for("Services")) << child.shown();
  // The byte Ctrl-C sends, typed into the terminal and not sent as a signal by the test. It ends
  // the question with exit code 1, not with 128 + SIGINT.
  child.type("\x03");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_THAT(child.shown(), HasSubstr("the question was interrupted"));
  EXPECT_FALSE(fs::exists(folder.parent_path())) << "the folders made for the hub are removed again";
  EXPECT_TRUE(fs::is_empty(box_.data_dir()));
}

// The processes that run in the folder or below it: every child of the program's does.
std::vector<std::string> processes_in(const fs::path& folder) {
  // Entries read `pid: command`, so a failed comparison with an empty list shows what was still
  // running.
  std::vector<std::string> found;
  std::error_code ec;
  // The kernel reports working directories with symlinks resolved, so the folder is resolved as
  // well before they are compared. A folder that does not exist gives an empty list.
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return found;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the entries of /proc named by digits alone are processes, and this also keeps std::stol
    // from throwing on a name such as `self`.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", link_ec);
    // A process can end between the listing and this read, or belong to a user whose links may not
    // be read; such entries are passed over.
    if (link_ec || !zimbrel::testing::process_runs(pid)) continue;
    // With base `/t/cut`, the folder itself gives `.`, `/t/cut/data` gives `data` and `/t/other`
    // gives `../other`, which the next line drops.
    const std::string relative = cwd.lexically_relative(base).generic_string();
    if (relative.empty() || relative.starts_with("..")) continue;
    std::string command = zimbrel::testing::read_proc_file(it->path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes, which would make the message hard to
    // read.
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(name + ": " + command);
  }
  return found;
}

// No wait for acceptance runs in a hub with its own server: a Ctrl-C at any moment stops the
// creation as SIGTERM does.
TEST_F(HubCreate, CtrlCAtAnyMomentOfACreationWithNothingToWaitForStopsIt) {
  // Three moments in the order they come: before the compose file is written, just after it, and
  // while containers start.
  for (const char* at : {"Asking the images what they are", "wrote docker-compose.yaml", "Starting the stack"}) {
    SCOPED_TRACE(at);
    const fs::path folder = box_.make_folder("cut");
    // Only the path is wanted: the program has to make the folder itself, as in a first creation.
    fs::remove_all(folder);
    std::vector<std::string> args{"hub", "create", folder.string(), "--server", "local", "--yes", "--identifier", "cut"};
    for (auto& p : ports()) args.push_back(p);
    auto child = box_.start_zimbrel(args);
    // The streamed part runs only if the assertion fails, so the kill does not touch a creation
    // that got this far.
    ASSERT_TRUE(child->wait_for_error(at, std::chrono::minutes(5))) << child->stop(SIGKILL).describe();
    const RunResult stopped = child->stop(SIGINT, std::chrono::minutes(1));
    // 128 + 2, so 130.
    EXPECT_EQ(stopped.exit_code, 128 + SIGINT) << stopped.describe();
    EXPECT_THAT(stopped.err, HasSubstr("stopped by SIGINT"));
    EXPECT_THAT(stopped.err, Not(HasSubstr("Hub created")));
    EXPECT_EQ(processes_in(folder), std::vector<std::string>{}) << "nothing the creation started runs on";
    // Nor a run of its own (an image asked what it is): they carry the hub's mark once it has one.
    std::istringstream mark(slurp(folder / ".zimbrel" / "hub-id"));
    std::string id;
    mark >> id;
    // A creation stopped early may have written no mark yet. The filter below would then have no
    // id to look for, so the check is left out.
    if (!id.empty()) {
      // Filters on different keys must all match, and without `-a` only running containers are
      // listed.
      const RunResult own = docker({"ps", "-q", "--filter", "name=zimbrel-", "--filter", "label=zimbrel.hub=" + id});
      EXPECT_EQ(own.out, "") << own.describe();
    }
    // The next round uses the same folder name, so containers and files of this one have to be
    // gone first.
    box_.tear_down_projects();
    fs::remove_all(folder);
  }
}

// A creation stopped by SIGTERM while the stack starts leaves the containers that had started
// running: its last line says which, and the command that stops them, which does.
TEST_F(HubCreate, ASignalWhileTheStackStartsNamesWhatItLeftRunning) {
  const fs::path folder = box_.make_folder("halt");
  fs::remove_all(folder);
  const std::string project = Sandbox::project_of(folder);
  std::vector<std::string> args{"hub", "create", folder.string(), "--server", "local", "--yes", "--identifier", "halt"};
  for (auto& p : ports()) args.push_back(p);
  auto child = box_.start_zimbrel(args, with_timeout(std::chrono::minutes(10)));
  ASSERT_TRUE(child->wait_for_error("Starting the stack", std::chrono::minutes(5))) << child->stop(SIGKILL).describe();
  // Asks the engine again on every call, so it serves for the wait, for the state after the signal
  // and for the state after `stop`.
  const auto running = [&] {
    std::vector<std::string> names;
    for (const auto& [name, state] : project_containers(project))
      if (state == "running") names.push_back(name);
    return names;
  };
  // Up to 600 pauses of 200 ms, two minutes plus the time of the queries, ending at the first
  // running container. A signal sent before that would leave nothing for the last line to name.
  for (int i = 0; i < 600 && running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(running().empty()) << child->stop(SIGKILL).describe();
  const RunResult stopped = child->stop(SIGTERM, std::chrono::minutes(2));
  EXPECT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.describe();
  // Ends as the last line that is not blank; lines of spaces alone do not replace it.
  std::string last;
  std::istringstream lines(stopped.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
  // The match stops at the bracket because which containers had started depends on timing.
  EXPECT_THAT(last, HasSubstr("  \u2717 stopped by SIGTERM; the hub's containers that had started were left running ("));
  EXPECT_THAT(last, HasSubstr("): `zimbrel stop " + folder.string() + "` stops them, `zimbrel up " + folder.string() +
                              "` starts the rest"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("with what it had started")));
  EXPECT_FALSE(running().empty()) << "what the line names runs";

  const RunResult stop = box_.zimbrel({"stop", folder.string()}, with_timeout(std::chrono::minutes(5)));
  EXPECT_TRUE(stop.ok()) << stop.describe();
  EXPECT_EQ(running(), std::vector<std::string>{}) << "the command the line names stops them";
  // The check above counts running containers only, so stopped ones may still exist and are
  // cleared here.
  box_.tear_down_projects();
}

}  // namespace
}  // namespace zimbrel::e2e
