// The commands that hand a deployment to the engine (stop, pull, down, restart, ps, logs), run as
// the built program against the stand-in engine of tests/data/fake_engine.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/engine_failures.hpp"
#include "platform/process.hpp"
#include "support/test_paths.hpp"
#include "unit/cli/hostile_text.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the built program in a throwaway folder with a scripted engine in place of Docker, then
// checks its exit code, its output and the engine calls it made. A test first plants answers or
// shell bodies under `scenario`, keyed by the call they belong to, then runs the program, then
// reads the log back through `calls()`. An answer stays planted until another replaces it. The log
// grows through the whole test, so a check looks either at the last call or at the count since the
// test began.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The folder and PWD are kept apart because they can differ: a process may stand in one folder
// while PWD spells it through a link.
struct Call {
  std::string cwd;
  std::string pwd;
  Args args;
};

// A home, a data folder, a deployment folder and the stand-in engine first on PATH.
class StandInEngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-e2e-engine-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so the pattern has to be a mutable string. The
    // canonical path matters because tests compare it with paths the program has resolved; a
    // temporary folder behind a link would otherwise never match.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "scenario");
    // The folder's name matters: the tests expect the compose project to be called `lab` after it.
    hub_ = root_ / "hubs" / "lab";
    fs::create_directories(hub_);
    std::ofstream(hub_ / "hub_config.yaml") << "version: '2.0'\nkind: hub\n";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed cleanup instead of throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  static std::string fake_folder() { return std::string(ZIMBREL_TEST_DATA) + "/fake_engine"; }

  // The calls but for the survey of the hub's objects that a command makes before it changes or
  // shows anything: listings of a whole kind that print labels, listings by one label that print
  // names, and inspections of one kind.
  static std::vector<Call> without_survey(std::vector<Call> all) {
    // Shape decides, not position. `ps -a --filter X --format {{.Names}}` has six arguments and is
    // dropped, while `ps -a --filter X --format {{json .}}`, the listing behind `ps --json`, has
    // the same six places and stays because its format differs.
    std::erase_if(all, [](const Call& call) {
      const Args& a = call.args;
      const bool listing = (a.size() == 6 && a[2] == "--filter" && a[4] == "--format" &&
                            (a[5] == "{{.Names}}" || a[5] == "{{.Name}}")) ||
                           (a.size() == 4 && a[2] == "--format" && a[3].starts_with("[{{json .Name"));
      // A survey inspection names its kind first, as in `volume inspect`. The plain `inspect
      // aaa111` that ps and restart make starts with the verb itself, so it is kept.
      const bool inspection = a.size() >= 2 && a[1] == "inspect" &&
                              (a[0] == "container" || a[0] == "volume" || a[0] == "network");
      return listing || inspection;
    });
    return all;
  }

  // The stand-in's answer to calls of that key (see tests/data/fake_engine/docker).
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) {
    // All three files are written each time, so a plain answer also clears the error text and exit
    // code an earlier one left under the same key.
    std::ofstream(root_ / "scenario" / (key + ".out")) << out;
    std::ofstream(root_ / "scenario" / (key + ".err")) << err;
    std::ofstream(root_ / "scenario" / (key + ".code")) << code;
  }
  // For behaviour that fixed text and a code cannot give: pauses, a signal, or a child that
  // outlives its parent.
  void script(const std::string& key, const std::string& body) {
    std::ofstream(root_ / "scenario" / (key + ".sh")) << body;
  }

  Outcome zimbrel(const Args& args, const fs::path& cwd, std::optional<std::string> path = std::nullopt) {
    zimbrel::platform::Command command(ZIMBREL_BINARY, args);
    command.cwd = cwd;
    command.set_env("HOME", (root_ / "home").string());
    command.set_env("ZIMBREL_DATA_DIR", (root_ / "home" / "data").string());
    command.set_env("FAKE_ENGINE_DIR", (root_ / "scenario").string());
    // A given path replaces the whole PATH rather than adding to it, which lets a test hide every
    // engine on the machine.
    command.set_env("PATH", path ? *path : fake_folder() + ":/usr/bin:/bin");
    // PWD gets the folder as the test spelled it, links included, just as a shell that had changed
    // into it would have it.
    command.set_env("PWD", cwd.string());
    // An engine chosen in the environment of whoever runs the tests must not reach the program.
    command.unset_env("ZIMBREL_ENGINE");
    command.own_process_group = true;  // the stand-in's Ctrl-C to its group stays out of this test
    auto result = zimbrel::platform::run_captured(command, {std::chrono::seconds(60), {}});
    // A run that could not be carried out yields -1, which no test expects, with the reason in
    // `err` for the failure message.
    if (!result) return Outcome{-1, "", result.error().text()};
    // A death by signal follows the shell's convention: SIGINT, number 2, becomes 130, so it
    // cannot pass for an ordinary exit with 2.
    return Outcome{result->status.signaled ? 128 + result->status.signal : result->status.code, result->out, result->err};
  }
  Outcome zimbrel(const Args& args) { return zimbrel(args, hub_); }

  // Reads the log afresh on each call. If the engine was never run there is no file, the stream
  // yields no lines and the list is empty, which is what the "nothing is run" check rests on.
  std::vector<Call> calls() const {
    std::vector<Call> calls;
    std::ifstream in(root_ / "scenario" / "calls");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      // A field counts only once a tab closes it; text after the last tab is ignored. With <tab>
      // for the character, `/hub<tab>/hub<tab>compose<tab>stop<tab>` gives four fields: the
      // folder, PWD and two arguments.
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      // The argument range below starts at the third field, so a line with fewer than two would
      // put its start past the end.
      if (fields.size() < 2) continue;
      calls.push_back(Call{fields[0], fields[1], without_target_options(Args(fields.begin() + 2, fields.end()))});
    }
    return calls;
  }
  // The project, file and env-file options every compose command of a hub carries, each with its value.
  static Args without_target_options(const Args& args) {
    // Lets tests compare the part of a command they care about: `compose --project-name lab --file
    // f stop` becomes `compose stop`.
    Args kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--project-name" || args[i] == "--file" || args[i] == "--env-file") {
        // Steps over the option's value; the loop's own increment then moves on to the next
        // argument.
        ++i;
        continue;
      }
      kept.push_back(args[i]);
    }
    return kept;
  }

  fs::path root_;
  fs::path hub_;
};

TEST_F(StandInEngineCommands, StopAndPullPassTheEngineOutputThrough) {
  struct Case {
    std::string command;
    std::string verb;
    Args compose;
    std::string limit;  // said before the run, since it is long
  };
  const Case cases[] = {
      {"stop", "Stopping", {"compose", "stop"}, "5 min"},
      {"pull", "Pulling", {"compose", "pull"}, "30 min"},
      {"down", "Removing containers for", {"compose", "down"}, "5 min"},
  };
  for (const auto& c : cases) {
    // The second word of the compose command forms the key, so `stop` is answered from
    // `compose-stop`.
    answer("compose-" + c.compose[1], "engine says " + c.command + "\n", "engine progress\n");
    const Outcome run = zimbrel({c.command});
    EXPECT_EQ(run.code, 0) << c.command << ": " << run.err;
    EXPECT_EQ(run.out, "engine says " + c.command + "\n") << "the engine writes to the terminal itself";
    // The whole of stderr is compared, so order counts too: the heading and the time limit come
    // before the engine's first line, and the closing mark after its last.
    EXPECT_EQ(run.err, "\n  " + c.verb + " " + hub_.string() + "\u2026\n  docker compose " + c.compose[1] +
                           " may take up to " + c.limit + "; it is stopped after that.\nengine progress\n\n  \u2713 Done.\n\n");
    ASSERT_FALSE(calls().empty());
    // The command may survey the hub's objects first, so its real work is the last call in the
    // log.
    const Call call = calls().back();
    EXPECT_EQ(call.args, c.compose) << "attached commands add no output options";
    EXPECT_EQ(call.cwd, hub_.string());
  }
}

TEST_F(StandInEngineCommands, AFolderNamedWithControlsNeverDrivesTheTerminal) {
  struct Name {
    std::string name;
    std::string shown;  // as the narration writes it
  };
  // An escape sequence disappears together with its payload, a lone bell is dropped, and a line
  // break turns into one space. So a newline followed by two spaces shows as three spaces, and the
  // forged "Done." stays on the heading's line. The literals are split after \x07 because a hex
  // escape takes every hex digit that follows, and both `e` and `b` are hex digits.
  const Name names[] = {
      {"lab\x1b]0;owned\x07" "end", "labend"},
      {"lab\x07" "bell", "labbell"},
      {"lab\rcr", "lab cr"},
      {"lab\n  \u2713 Done.", "lab   \u2713 Done."},
      {"lab\x1b[31mred", "labred"},
  };
  answer("compose-up", "");
  answer("compose-stop", "");
  for (const auto& n : names) {
    // A plugin engine for up, stop and status; a hub for backup.
    const fs::path engine = root_ / "engines" / n.name;
    // The folder on disk carries the raw name, control characters included; only what is printed
    // should differ.
    fs::create_directories(engine);
    std::ofstream(engine / "docker-compose.yaml") << "services:\n  deployer:\n    image: \"yormund/deployer:next\"\n";
    const fs::path hub = root_ / "hubs" / n.name;
    fs::create_directories(hub);
    std::ofstream(hub / "hub_config.yaml") << "version: '2.0'\nkind: hub\n";
    const std::string engine_shown = (root_ / "engines").string() + "/" + n.shown;
    const std::string hub_shown = (root_ / "hubs").string() + "/" + n.shown;
    struct Run {
      Args args;
      std::string line;  // a line the output holds
    };
    const Run runs[] = {
        {{"up", engine.string()}, "\n  Starting " + engine_shown + "\u2026\n"},
        {{"stop", engine.string()}, "\n  Stopping " + engine_shown + "\u2026\n"},
        {{"status", engine.string()}, "\n  folder       " + engine_shown + "\n"},
        {{"backup", (root_ / "out").string(), "--in", hub.string()},
         "\n  Backing " + hub_shown + " up into " + (root_ / "out").string() + "\u2026\n"},
    };
    for (const auto& run : runs) {
      const Outcome ran = zimbrel(run.args, root_);
      // A backup of a profile this small fails after its heading, with an error that names the file.
      EXPECT_EQ(ran.code, run.args[0] == "backup" ? 1 : 0) << run.args[0] << ": " << ran.err;
      EXPECT_NE(ran.err.find(run.line), std::string::npos) << run.args[0] << ": " << ran.err;
      // Only the text before the error mark is judged, since a failing backup's error names a
      // file. Without a mark, find gives npos and substr keeps everything.
      const std::string narration = ran.err.substr(0, ran.err.find("\u2717"));
      EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(narration)) << run.args[0];
      // "owned" is the payload of the window-title sequence. Dropping just the escape byte would
      // make the output harmless yet leave this word in it.
      EXPECT_EQ(narration.find("owned"), std::string::npos) << run.args[0] << ": " << narration;
    }
  }
}

TEST_F(StandInEngineCommands, AFailedUpEndsWithItsErrorLineWhenTheEngineSpeaksLate) {
  const std::string refused =
      "failed to create network lab_default: Error response from daemon: could not find an available, "
      "non-overlapping IPv4 address pool among the defaults to assign to the network";
  struct Case {
    std::string script;
    std::string error_line;
  };
  // Both cases check that output is read to its end before the error line is composed. In the
  // second, the subshell in the background still holds the output streams when its parent exits
  // with 1, and it writes half a second later; stopping at the exit would lose the only line that
  // explains the failure.
  const Case cases[] = {
      // Lines that come a while apart, on both streams, the refusal last.
      {"echo ' Network lab_default  Creating'; sleep 0.3; echo ' Network lab_default  Error' >&2; sleep 0.3\n"
       "echo '" + refused + "' >&2; exit 1\n",
       "  \u2717 docker compose up failed: " + refused + ": " + std::string(zimbrel::core::kNoAddressPoolLeft) + "\n"},
      // A line written after compose itself has ended, by what it left running.
      {"echo ' Container lab-deployer-1  Creating'; (sleep 0.5; echo 'late line' >&2) & exit 1\n",
       "  \u2717 docker compose up failed: late line\n"},
  };
  const fs::path engine = root_ / "plugins";
  fs::create_directories(engine);
  std::ofstream(engine / "docker-compose.yaml") << "services:\n  deployer:\n    image: \"yormund/deployer:next\"\n";
  for (const auto& c : cases) {
    script("compose-up", c.script);
    const Outcome up = zimbrel({"up"}, engine);
    EXPECT_EQ(up.code, 1) << up.err;
    ASSERT_TRUE(up.err.ends_with(c.error_line)) << "the error is the last line: " << up.err;
    // The expected line starts with two spaces before its mark, hence the 2. With 100 characters
    // of output and a 40-character error line, the first mark must sit at 62; a mark in any
    // earlier line would be found sooner.
    EXPECT_EQ(up.err.find("\u2717"), up.err.size() - c.error_line.size() + 2) << "one error line: " << up.err;
    // The progress line was echoed to stdout and must still arrive there, though the run failed.
    EXPECT_NE(up.out.find("Creating"), std::string::npos) << "the engine's lines were shown as they came: " << up.out;
  }
}

TEST_F(StandInEngineCommands, AFailingEngineEndsWithItsStatus) {
  answer("compose-stop", "", "Error: cannot stop\n", 1);
  const Outcome stopped = zimbrel({"stop"});
  EXPECT_EQ(stopped.code, 1);
  // The engine's text comes first, then a blank line, then the program's own verdict.
  EXPECT_NE(stopped.err.find("Error: cannot stop\n\n"), std::string::npos);
  EXPECT_TRUE(stopped.err.ends_with("docker compose stop exited with exit code: 1\n")) << stopped.err;

  // The script kills the shell that runs it, so the engine ends by a signal and has no exit code
  // to report.
  script("compose-pull", "kill -TERM $$\n");
  const Outcome killed = zimbrel({"pull"});
  // The signal is reported in words while the program itself exits normally with 1. Had the
  // program been killed too, the helper would give 143, which is 128 + 15.
  EXPECT_EQ(killed.code, 1);
  EXPECT_TRUE(killed.err.ends_with("docker compose pull exited with signal: 15 (SIGTERM)\n")) << killed.err;
}

TEST_F(StandInEngineCommands, AMissingEngineSaysRunningDocker) {
  const fs::path empty = root_ / "empty-bin";
  fs::create_directories(empty);
  for (const Args& args : {Args{"stop"}, Args{"logs"}, Args{"ps"}}) {
    const Outcome run = zimbrel(args, hub_, empty.string());
    EXPECT_EQ(run.code, 1) << args[0];
    // What stops containers asks first what is the hub's, and says that Docker could not be asked.
    const std::string said = args[0] == "stop" ? "what it holds of this hub" : "running docker";
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(": No such file or directory\n")) << run.err;
  }
}

TEST_F(StandInEngineCommands, DownWithVolumesNeedsConfirmation) {
  const Outcome refused = zimbrel({"down", "--volumes"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("`down --volumes` deletes the database and everything stored in this deployment. "
                             "Pass --yes to confirm."),
            std::string::npos)
      << refused.err;
  // The unfiltered log is checked, so the refusal has to come before even the survey.
  EXPECT_TRUE(calls().empty()) << "nothing is run";

  answer("compose-down", "");
  const Outcome confirmed = zimbrel({"down", "--volumes", "--yes"});
  EXPECT_EQ(confirmed.code, 0) << confirmed.err;
  // Once confirmed, the command does survey the hub, and those calls are filtered out to leave the
  // one that changes something.
  const auto run = without_survey(calls());
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].args, (Args{"compose", "down", "--volumes"}));
}

TEST_F(StandInEngineCommands, TargetsResolveBeforeAnythingRuns) {
  answer("compose-stop", "");
  // A folder that exists but holds no deployment, to tell that error apart from the one for a
  // target that does not exist.
  fs::create_directories(root_ / "plain");
  const Outcome by_path = zimbrel({"stop", hub_.string()}, root_);
  EXPECT_EQ(by_path.code, 0) << by_path.err;
  const Outcome by_in = zimbrel({"stop", "--in", "hubs/lab"}, root_);
  EXPECT_EQ(by_in.code, 0) << by_in.err;
  EXPECT_NE(by_in.err.find("Stopping hubs/lab\u2026"), std::string::npos) << "the folder as typed";
  const Outcome nowhere = zimbrel({"stop", "nowhere"}, root_);
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err, "  \u2717 no deployment called `nowhere`, and no folder at that path\n");
  const Outcome empty = zimbrel({"ps"}, root_ / "plain");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("this directory holds no deployment."), std::string::npos);
  // Four runs leave two calls, one for each successful stop: the two that failed to find a target
  // never got as far as the engine.
  EXPECT_EQ(without_survey(calls()).size(), 2u);
}

TEST_F(StandInEngineCommands, LogsChoosesTheLineCountAndFollows) {
  struct Case {
    Args command;
    Args compose;
  };
  // Without `--tail`, a plain log shows 200 lines and a followed one 20. A given count wins in
  // either case, and the service name goes last.
  const Case cases[] = {
      {{"logs"}, {"compose", "logs", "--tail", "200"}},
      {{"logs", "-f"}, {"compose", "logs", "--tail", "20", "--follow"}},
      {{"logs", "--tail", "5", "--follow"}, {"compose", "logs", "--tail", "5", "--follow"}},
      {{"logs", "--service", "pimsel"}, {"compose", "logs", "--tail", "200", "pimsel"}},
  };
  answer("compose-logs", "db-1  | ready\n");
  for (const auto& c : cases) {
    const Outcome run = zimbrel(c.command);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "db-1  | ready\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(calls().back().args, c.compose);
  }
  answer("compose-logs", "", "no such service: nope\n", 1);
  const Outcome failed = zimbrel({"logs", "--service", "nope"});
  EXPECT_EQ(failed.code, 1);
  // The error spells out the command as it was run, including the line count the user never typed.
  EXPECT_TRUE(failed.err.ends_with("docker compose logs --tail 200 nope exited with exit code: 1\n")) << failed.err;
}

TEST_F(StandInEngineCommands, CtrlCEndsAFollowedLogQuietly) {
  // Ctrl-C at a terminal reaches the whole process group: the engine and this program.
  script("compose-logs", "echo following; kill -INT 0; sleep 5\n");
  const Outcome followed = zimbrel({"logs", "-f"});
  EXPECT_EQ(followed.code, 0) << followed.err;
  EXPECT_EQ(followed.out, "following\n");
  // The lone line break moves the shell prompt off the line where the terminal echoed ^C; no error
  // is added.
  EXPECT_EQ(followed.err, "\n");

  script("compose-logs", "exit 130\n");
  // 130 is 128 + 2, the code of a command ended by SIGINT. Here the engine alone reports it and
  // the program gets no signal, so the code by itself has to be understood.
  EXPECT_EQ(zimbrel({"logs", "--follow"}).code, 0);
  const Outcome unfollowed = zimbrel({"logs"});
  EXPECT_EQ(unfollowed.code, 1) << "only a followed log treats 130 as Ctrl-C";
}

// Three containers of the hub in `folder`, as the engine's inspection describes them.
std::string two_containers(const fs::path& folder) {
  // The folder becomes the working-directory label, by which a listing tells this folder's
  // containers from others of the same project name, so it must be the resolved path.
  const std::string labels = R"("com.docker.compose.project":"lab","com.docker.compose.project.working_dir":")" +
                             folder.string() + "\"";
  return R"([
  {"Id":"aaa111full","Name":"/lab-db-1","Image":"sha256:1","Config":{"Image":"postgres:16","Labels":{"com.docker.compose.service":"db",)" +
         labels + R"(}},"State":{"Status":"running"}},
  {"Id":"bbb222full","Name":"/lab-pimsel-1","Image":"sha256:2","Config":{"Image":"pimsel:2","Labels":{"com.docker.compose.service":"pimsel",)" +
         labels + R"(}},"State":{"Status":"exited"}},
  {"Id":"ccc333full","Name":"/lab-minio_init-1","Image":"sha256:3","Config":{"Image":"mc","Labels":{"com.docker.compose.service":"minio_init",)" +
         labels + R"(}},"State":{"Status":"exited"}}])";
}


TEST_F(StandInEngineCommands, PsJsonListsTheContainersAndCountsThem) {
  // The listing gives short ids and status text, the inspection full ids and the rest. They must
  // be joined for `aaa111full` to show "Up 2 minutes"; the third line has no status, which has to
  // come out as null rather than as an empty string.
  answer("ps", "{\"ID\":\"aaa111\",\"Status\":\"Up 2 minutes\"}\n{\"ID\":\"bbb222\",\"Status\":\"Exited (0)\"}\n"
               "{\"ID\":\"ccc333\"}\n");
  answer("inspect", two_containers(hub_));
  const Outcome run = zimbrel({"ps", "--json"});
  // Stops here on failure, because the parse below throws on anything that is not JSON.
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto doc = nlohmann::json::parse(run.out);
  // Three containers are listed but the total is 2, as one of the two exited ones is left out of
  // the count. One running out of two makes the state "partial".
  EXPECT_EQ(doc["run"], nlohmann::json::parse(R"({"running":1,"state":"partial","total":2})"));
  ASSERT_EQ(doc["containers"].size(), 3u);
  EXPECT_EQ(doc["containers"][0]["status"], "Up 2 minutes");
  EXPECT_EQ(doc["containers"][0]["names"], nlohmann::json::array({"/lab-db-1"}));
  EXPECT_EQ(doc["containers"][2]["status"], nullptr);
  EXPECT_TRUE(run.out.starts_with("{\n  \"containers\": [\n    {\n      \"id\": \"aaa111full\",\n      \"image\""))
      << "keys in ascending order, two-space indentation";
  EXPECT_TRUE(run.out.ends_with("}\n"));
  const auto all = calls();
  // This is the raw log: `ps` changes nothing and makes no survey, so the listing and the
  // inspection are all there is.
  ASSERT_EQ(all.size(), 2u);
  // One listing of the hub's project, which tells this folder's containers by their working folder.
  EXPECT_EQ(all[0].args[3], "label=com.docker.compose.project=lab");
  EXPECT_EQ(all[1].args, (Args{"inspect", "aaa111", "bbb222", "ccc333"}));

  answer("ps", "");
  const Outcome none = zimbrel({"ps", "--json"});
  EXPECT_EQ(none.code, 0);
  // An empty deployment is a valid answer with exit code 0, unlike the unreachable engine below.
  EXPECT_EQ(nlohmann::json::parse(none.out),
            nlohmann::json::parse(R"({"containers":[],"run":{"running":0,"state":"none","total":0}})"));

  answer("ps", "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n", 1);
  const Outcome down = zimbrel({"ps", "--json"});
  EXPECT_EQ(down.code, 1);
  // On failure stdout stays empty, so a script reading it cannot take an error for a list without
  // containers.
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "  \u2717 Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n");
}

TEST_F(StandInEngineCommands, PsTextHandsTheTerminalToCompose) {
  answer("compose-ps", "{\"Name\":\"lab-db-1\"}\n");
  const Outcome run = zimbrel({"ps"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"Name\":\"lab-db-1\"}\n");
  // Compose is asked for JSON even without `--json`, and what it prints passes through unchanged.
  EXPECT_EQ(calls().back().args, (Args{"compose", "ps", "--format", "json"}));
  answer("compose-ps", "", "", 2);
  const Outcome failed = zimbrel({"ps"});
  // The engine ends with 2 and the program with 1: the engine's code is named in the message, not
  // handed on.
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.ends_with("docker compose ps exited with exit code: 2\n")) << failed.err;
}

TEST_F(StandInEngineCommands, ALinkedFolderIsListedByThePathComposeRecorded) {
  fs::create_directory_symlink(root_ / "hubs", root_ / "linked");
  const fs::path through_link = root_ / "linked" / "lab";
  answer("compose-stop", "");
  answer("ps", "");
  EXPECT_EQ(zimbrel({"stop"}, through_link).code, 0);
  EXPECT_EQ(zimbrel({"ps", "--json"}, through_link).code, 0);
  const auto all = without_survey(calls());
  ASSERT_EQ(all.size(), 2u);
  // Compose labels containers with the folder PWD names; the listing filters on the same text.
  EXPECT_EQ(all[0].pwd, hub_.string());
  EXPECT_EQ(all[0].cwd, hub_.string());
  EXPECT_EQ(all[1].args, (Args{"ps", "-a", "--filter", "label=com.docker.compose.project=lab", "--format", "{{json .}}"}));
}

TEST_F(StandInEngineCommands, RestartTriesEveryContainerAndCountsFailures) {
  answer("ps", "{\"ID\":\"aaa111\"}\n{\"ID\":\"bbb222\"}\n{\"ID\":\"ccc333\"}\n");
  answer("inspect", two_containers(hub_));
  answer("restart-aaa111full", "aaa111full\n");
  answer("restart-bbb222full", "", "Error response from daemon: container is marked for removal\n", 1);
  answer("restart-ccc333full", "ccc333full\n");
  const Outcome run = zimbrel({"restart"});
  EXPECT_EQ(run.code, 1);
  // The failure in the middle does not stop the third restart; the failures are counted and summed
  // up at the end.
  EXPECT_EQ(run.err,
            "\n  restarting db\u2026\n  \u2713 db\n  restarting pimsel\u2026\n"
            "  \u2717 pimsel: Error response from daemon: container is marked for removal\n"
            "  restarting minio_init\u2026\n  \u2713 minio_init\n\n"
            "  \u2717 1 of 3 containers did not restart\n");
  const auto all = without_survey(calls());
  // One listing, one inspection and three restarts, so the restarts take places 2 to 4, each by
  // its full id.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2].args, (Args{"restart", "aaa111full"}));
  EXPECT_EQ(all[4].args, (Args{"restart", "ccc333full"}));

  const Outcome one = zimbrel({"restart", "db"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.err, "\n  restarting db\u2026\n  \u2713 db\n\n");

  // The name extends that of a real service, so a match on the beginning alone would restart the
  // wrong container.
  const Outcome missing = zimbrel({"restart", "pimsel2"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "  \u2717 no container for `pimsel2` in this deployment \u2014 `zimbrel ps` lists what is running\n");

  // With no containers at all the message differs from the one for an unknown service.
  answer("ps", "");
  const Outcome nothing = zimbrel({"restart", "--in", hub_.string()}, root_);
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "  \u2717 nothing is running in this deployment\n");
}

}  // namespace
