/*
 * Checks how compose command lines are built, run and explained, and how a folder becomes a
 * project name. The argument builders and text helpers need no engine and are compared through
 * tables, while the run tests put a fake engine in place of the real one, give it shell snippets
 * keyed by the words of the command, and read back its recorded calls. Output reaches a test
 * twice, line by line through a callback and joined in the result. The chosen engine and the
 * environment are shared by the whole process, so what a test sets there can reach a later one.
 */
#include "core/engine/compose.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/engine/compose_job.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using platform::OutputStream;
using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

TEST(ComposeArgs, BuildTheListsOfEachCommand) {
  struct Case {
    const char* name;
    Args got;
    Args want;
  };
  // Whole lists are compared, so the order counts as much as the words. Naming a job swaps the
  // `--rm` among the run's own options for `--name zimbrel-job-1`; in the second named case `--rm`
  // stands after the service `pimsel`, belongs to the job's command and is kept, with `--name` put
  // right after `run`.
  const Case cases[] = {
      {"up", compose_up_args(), {"compose", "up", "-d"}},
      {"up one service", compose_up_service_args("pimsel"), {"compose", "up", "-d", "--no-deps", "pimsel"}},
      {"down", compose_down_args(), {"compose", "down"}},
      {"down with volumes", compose_down_volumes_args(), {"compose", "down", "--volumes"}},
      {"pull", compose_pull_args(), {"compose", "pull"}},
      {"pull one service", compose_pull_service_args("db"), {"compose", "pull", "db"}},
      {"stop", compose_stop_args(), {"compose", "stop"}},
      {"ps", compose_ps_json_args(), {"compose", "ps", "--format", "json"}},
      {"logs, everything", compose_logs_args(std::nullopt, 200, false), {"compose", "logs", "--tail", "200"}},
      {"logs of db followed", compose_logs_args("db", 20, true), {"compose", "logs", "--tail", "20", "--follow", "db"}},
      {"logs by default", compose_logs_default_args("pimsel", 200), {"compose", "logs", "--tail", "200", "pimsel"}},
      {"run", compose_run_args("tarrow", {"migrate", "--plan"}, {"--verbose"}),
       {"compose", "run", "--rm", "--no-deps", "-T", "tarrow", "migrate", "--plan", "--verbose"}},
      {"run a job", compose_run_job_args("pimsel", {"manage", "migrate"}),
       {"compose", "run", "--rm", "--no-deps", "-T", "pimsel", "manage", "migrate"}},
      {"run a job in a named container",
       compose_run_named_job_args(compose_run_job_args("pimsel", {"manage", "migrate"}), "zimbrel-job-1"),
       {"compose", "run", "--name", "zimbrel-job-1", "--no-deps", "-T", "pimsel", "manage", "migrate"}},
      {"a job's own --rm is a word of its command",
       compose_run_named_job_args({"compose", "run", "-T", "pimsel", "--rm"}, "zimbrel-job-2"),
       {"compose", "run", "--name", "zimbrel-job-2", "-T", "pimsel", "--rm"}},
      {"any subcommand", compose_command_args("start", Args{"pimsel", "tarrow"}), {"compose", "start", "pimsel", "tarrow"}},
      {"a subcommand alone", compose_command_args("config", {}), {"compose", "config"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// With `-e NAME` and no value, compose copies the variable from its own environment, so the
// password stays out of an argument list that process listings show.
TEST(ComposeSuperuserArgs, ValuesTravelInTheEnvironmentNotTheArguments) {
  struct Case {
    std::string name;
    SuperuserInvocation got;
    SuperuserInvocation want;
  };
  // A missing e-mail still names its variable and sends an empty value. The password `-e X` would
  // read as an option if it ever landed among the arguments.
  const Case cases[] = {
      {"without e-mail",
       compose_superuser_args("pimsel", "admin", "p=w d", std::nullopt, {"python", "manage.py", "createsuperuser"}),
       {{"compose", "exec", "-T", "-e", "DJANGO_SUPERUSER_USERNAME", "-e", "DJANGO_SUPERUSER_PASSWORD", "-e",
         "DJANGO_SUPERUSER_EMAIL", "pimsel", "python", "manage.py", "createsuperuser"},
        {{"DJANGO_SUPERUSER_USERNAME", "admin"}, {"DJANGO_SUPERUSER_PASSWORD", "p=w d"}, {"DJANGO_SUPERUSER_EMAIL", ""}}}},
      {"with e-mail", compose_superuser_args("s", "u", "-e X", "a@b.c", {}),
       {{"compose", "exec", "-T", "-e", "DJANGO_SUPERUSER_USERNAME", "-e", "DJANGO_SUPERUSER_PASSWORD", "-e",
         "DJANGO_SUPERUSER_EMAIL", "s"},
        {{"DJANGO_SUPERUSER_USERNAME", "u"}, {"DJANGO_SUPERUSER_PASSWORD", "-e X"}, {"DJANGO_SUPERUSER_EMAIL", "a@b.c"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    for (const auto& [name, value] : c.got.env) {
      // An empty text is found at position 0 of whatever is searched, so without this skip the
      // missing e-mail would fail the check below.
      if (value.empty()) continue;
      for (const auto& arg : c.got.args) EXPECT_EQ(arg.find(value), std::string::npos) << c.name << ": " << name;
    }
  }
}

TEST(WithPlainOutput, GoesRightAfterALeadingCompose) {
  // The plain-output options belong to compose itself and have to stand before its subcommand, so
  // they go in after the first word.
  EXPECT_EQ(with_plain_output({"compose", "up", "-d"}),
            (Args{"compose", "--ansi", "never", "--progress", "plain", "up", "-d"}));
  // A `compose` further along is an ordinary argument, and neither that list nor an empty one
  // changes.
  EXPECT_EQ(with_plain_output({"run", "compose"}), (Args{"run", "compose"}));
  EXPECT_EQ(with_plain_output({}), Args{});
}

TEST(ComposeFailureText, NamesTheCommandBeforeOutputOfSeveralLines) {
  struct Case {
    std::string failure;
    std::string text;
  };
  // Only a failure of more than one line gets the headline, and its final line end is dropped
  // while blank lines inside stay: `a`, blank, `b`, `boom` keeps its four lines below the
  // headline.
  const Case cases[] = {
      {" Network lab_default  Creating\n Network lab_default  Error\nfailed to create network lab_default\n",
       "docker compose up failed:\n Network lab_default  Creating\n Network lab_default  Error\n"
       "failed to create network lab_default"},
      {"a\n\nb\nboom\n", "docker compose up failed:\na\n\nb\nboom"},
      // One line is the error itself; a time-out or a start failure stays as it was said.
      {"no such service: nope\n", "no such service: nope"},
      {"docker compose up did not answer within 15 min", "docker compose up did not answer within 15 min"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_failure_text(compose_up_args(), c.failure), c.text) << c.failure;
  EXPECT_EQ(compose_failure_text(compose_pull_service_args("db"), "x\ny"), "docker compose pull failed:\nx\ny");
}

TEST(RunCompose, StreamsCleanLinesAndFailsWithBothStreams) {
  FakeEngine fake;
  ScratchFolder folder;
  // Each stream carries blank lines to show that they are treated differently: the one between `a`
  // and `b` on standard output is kept, while the two before `boom` on standard error are dropped,
  // along with the carriage return.
  fake.script("compose-up",
              "printf 'a\\n\\nb\\n'; printf '\\n   \\nboom\\r\\n' >&2; exit 1\n");
  std::vector<std::pair<OutputStream, std::string>> lines;
  auto result = run_compose(compose_up_args(), folder.path,
                            [&](const ComposeOutputLine& l) {
                              if (!l.notice) lines.emplace_back(l.stream, l.text);
                            });
  ASSERT_FALSE(result);
  // Standard output comes first and standard error after it, whichever arrived first.
  EXPECT_EQ(result.error(), "a\n\nb\nboom\n");
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& [stream, text] : lines) (stream == OutputStream::out ? out : err).push_back(text);
  EXPECT_EQ(out, (Args{"a", "", "b"}));
  EXPECT_EQ(err, (Args{"boom"}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The folder holds no compose file, so no `--file` appears. `/dev/null` as the env file keeps
  // compose from reading a `.env` of its own accord.
  EXPECT_EQ(calls[0].args, (Args{"compose", "--project-name", compose_project_name(folder.path.string()), "--env-file",
                                  "/dev/null", "--ansi", "never", "--progress", "plain", "up", "-d"}));
  EXPECT_EQ(calls[0].cwd, folder.path.string());
}

TEST(RunCompose, SucceedsWithTheCollectedOutputWithoutEscapes) {
  FakeEngine fake;
  ScratchFolder folder;
  // The colour codes vanish, and a carriage return inside a line acts as on a terminal: `50%` is
  // overwritten and only `100%` is left, in the callback and in the result alike.
  fake.script("compose-pull", "printf '\\033[32mPulled\\033[0m db\\n50%%\\r100%%\\n'\n");
  std::vector<std::string> seen;
  auto pulled = run_compose(compose_pull_args(), folder.path, [&](const ComposeOutputLine& l) {
    if (!l.notice) seen.push_back(l.text);
  });
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, "Pulled db\n100%\n");
  EXPECT_EQ(seen, (Args{"Pulled db", "100%"}));

  fake.answer("compose-stop", "");
  auto quiet = run_compose(compose_stop_args(), folder.path, {});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");

  fake.answer("run", "ran\n");
  // A list that does not start with `compose` is run as it stands, without project or plain-output
  // options.
  auto other = run_compose({"run", "x"}, folder.path, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(fake.calls().back().args, (Args{"run", "x"}));
}

TEST(RunCompose, RunsUnderTheResolvedFolderThroughALink) {
  FakeEngine fake;
  ScratchFolder scratch;
  fs::create_directories(scratch.path / "real" / "hub");
  fs::create_directory_symlink(scratch.path / "real", scratch.path / "link");
  fake.answer("compose-up", "");
  ASSERT_TRUE(run_compose(compose_up_args(), scratch.path / "link" / "hub", {}));
  const auto call = fake.calls().at(0);
  const std::string real = (scratch.path / "real" / "hub").string();
  // Both are checked because changing the working directory does not update `PWD`: a child started
  // with the old value would still see the path through the link.
  EXPECT_EQ(call.cwd, real);
  EXPECT_EQ(call.pwd, real) << "compose names the working folder after PWD";
}

TEST(RunCompose, TheDeploymentAloneNamesItsProjectAndFiles) {
  FakeEngine fake;
  ScratchFolder scratch;
  const fs::path folder = scratch.path / "Hub-One";
  fs::create_directory(folder);
  std::ofstream(folder / "docker-compose.yaml") << "services: {}\n";
  // What the user's shell may hold: each would point compose at another project's objects.
  const char* const user_variables[] = {"COMPOSE_PROJECT_NAME", "COMPOSE_FILE", "COMPOSE_ENV_FILES",
                                        "COMPOSE_PROFILES", "COMPOSE_PATH_SEPARATOR"};
  for (const char* name : user_variables) ::setenv(name, "someone-else", 1);
  // Prints whatever `COMPOSE_` variables reached the child. With none, `grep` fails, but the
  // closing `echo end` makes the exit status zero and the whole output `end`.
  fake.script("compose-down", "env | grep '^COMPOSE_' | sort; echo end\n");
  auto result = run_compose(compose_down_volumes_args(), folder, {});
  // They are removed before the first assertion, since a failing `ASSERT_TRUE` returns at once and
  // would leave them set for later tests.
  for (const char* name : user_variables) ::unsetenv(name);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "end\n");
  EXPECT_EQ(fake.calls().at(0).args,
            (Args{"compose", "--project-name", "hub-one", "--file", (folder / "docker-compose.yaml").string(),
                  "--env-file", "/dev/null", "--ansi", "never", "--progress", "plain", "down", "--volumes"}));

  // Any engine command run in the folder; only compose's get the options.
  platform::Command command = engine_in_folder(folder, {"volume", "ls"});
  EXPECT_EQ(command.args, (Args{"volume", "ls"}));
}

TEST(RunCompose, CancellationEndsTheChild) {
  FakeEngine fake;
  ScratchFolder folder;
  fake.script("compose-up", "echo starting; exec sleep 30\n");
  std::stop_source stop;
  std::vector<std::string> seen;
  auto result = run_compose(compose_up_args(), folder.path,
                            [&](const ComposeOutputLine& l) {
                              if (l.notice) return;
                              seen.push_back(l.text);
                              stop.request_stop();  // as Ctrl-C would, once the child has spoken
                            },
                            stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(seen, (Args{"starting"}));
}

using zimbrel::testing::process_runs;

TEST(RunCompose, APassedLimitEndsTheWholeGroupAndNamesTheCommand) {
  FakeEngine fake;
  ScratchFolder folder;
  testing::ScopedEnvironment env;
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1");
  // compose's own children (its plugin, what it started) hold its pipes open when only it is killed.
  fake.script("compose-up", "sleep 300 & echo $! > \"$FAKE_ENGINE_DIR/grandchild\"; echo starting; wait\n");
  const auto began = std::chrono::steady_clock::now();
  auto result = run_compose(compose_up_args(), folder.path, {});
  // Sixty seconds is far above the one-second limit and far below the 300-second sleep, so a run
  // that waited for the grandchild to close the pipes would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "docker compose up did not answer within 1s; `zimbrel doctor` checks the engine");
  std::ifstream recorded(fake.dir() / "grandchild");
  pid_t grandchild = 0;
  ASSERT_TRUE(recorded >> grandchild);
  // A killed process may take a moment to disappear, so this looks up to 100 times at 50 ms, about
  // five seconds, before giving up.
  for (int i = 0; i < 100 && process_runs(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(process_runs(grandchild)) << "the child's process group is killed";
}

TEST(RunCompose, AUsersOwnRunInTheForegroundHasNoLimit) {
  FakeEngine fake;
  ScratchFolder folder;
  testing::ScopedEnvironment env;
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1");
  fake.script("compose-run", "sleep 2; echo done\n");
  auto result = run_compose(compose_run_args("pimsel", {"report"}, {}), folder.path, {}, {}, no_engine_limit);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "done\n");
}

TEST(RunCompose, ALongLimitIsToldBeforeTheRunAndKeptOutOfItsOutput) {
  FakeEngine fake;
  ScratchFolder folder;
  fake.answer("compose-pull", "pulled\n");
  std::vector<ComposeOutputLine> seen;
  auto result = run_compose(compose_pull_args(), folder.path, [&](const ComposeOutputLine& l) { seen.push_back(l); },
                            {}, std::chrono::minutes(30));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "pulled\n");
  // The callback receives the notice before the child's first line, while the result text holds
  // the child's output alone; a caller that shows or stores lines tells them apart by `notice`.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].notice);
  EXPECT_EQ(seen[0].text, "docker compose pull may take up to 30 min; it is stopped after that.");
  EXPECT_FALSE(seen[1].notice);
  EXPECT_EQ(seen[1].text, "pulled");
}

TEST(RunCompose, FailsToStartWithTheSystemText) {
  ScratchFolder folder;
  remember_engine({"/nonexistent/zimbrel/docker", EngineKind::docker});
  auto result = run_compose(compose_up_args(), folder.path, {});
  // The remembered engine is shared state, so it is forgotten before the assertions, which may end
  // the test early.
  forget_engine();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(RunComposeAll, AnswersEachRunInOrder) {
  FakeEngine fake;
  ScratchFolder one;
  ScratchFolder two;
  // The delay lets the second run finish first if the two overlap; the answers must still stand in
  // the order of the runs, not of their endings.
  fake.script("compose-pull", "sleep 0.2; echo pulled in \"$(basename \"$PWD\")\"\n");
  fake.script("compose-up", "echo refused >&2; exit 2\n");
  std::vector<std::string> first;
  std::vector<std::string> second;
  std::vector<ComposeRun> runs;
  runs.push_back({compose_pull_args(), one.path, [&](const ComposeOutputLine& l) {
                    if (!l.notice) first.push_back(l.text);
                  }});
  runs.push_back({compose_up_args(), two.path, [&](const ComposeOutputLine& l) {
                    if (!l.notice) second.push_back(l.text);
                  }});
  auto results = run_compose_all(std::move(runs));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], "pulled in " + one.path.filename().string() + "\n");
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), "refused\n");
  EXPECT_EQ(second, (Args{"refused"}));
}

TEST(RunEngineQuiet, AnswersWhetherTheEngineSucceeded) {
  FakeEngine fake;
  ScratchFolder folder;
  // The fake's key is made from the words of the command with `:` turned into `_`, so `present:1`
  // is answered under `present_1`.
  fake.answer("image-inspect-present_1", "[{}]");
  fake.answer("image-inspect-absent_1", "", "no such image", 1);
  EXPECT_TRUE(run_engine_quiet(folder.path, {"image", "inspect"}, "present:1"));
  EXPECT_FALSE(run_engine_quiet(folder.path, {"image", "inspect"}, "absent:1"));
  EXPECT_EQ(fake.calls().at(0).args, (Args{"image", "inspect", "present:1"}));
  remember_engine({"/nonexistent/zimbrel/docker", EngineKind::docker});
  EXPECT_FALSE(run_engine_quiet(folder.path, {"image", "inspect"}, "present:1"));
}

TEST(ComposeDownWithVolumes, ExplainsEveryFailure) {
  ScratchFolder folder;
  std::ofstream(folder.path / "docker-compose.yaml") << "services: {}\n";
  {
    FakeEngine fake;
    fake.answer("compose-down", "", "", 1);
    EXPECT_EQ(compose_down_with_volumes(folder.path), std::unexpected(std::string("docker compose exited with an error.")));
    EXPECT_EQ(fake.calls().at(0).args,
              (Args{"compose", "--project-name", compose_project_name(folder.path.string()), "--file",
                    (folder.path / "docker-compose.yaml").string(), "--env-file", "/dev/null", "down", "--volumes",
                    "--remove-orphans"}));
  }
  {
    FakeEngine fake;
    fake.answer("compose-down", "", "  volume is in use\n", 1);
    EXPECT_EQ(compose_down_with_volumes(folder.path), std::unexpected(std::string("volume is in use")));
  }
  {
    FakeEngine fake;
    fake.answer("compose-down", "Removed\n");
    EXPECT_TRUE(compose_down_with_volumes(folder.path));
  }
  {
    // Without a compose file (a creation that ended once the hub was accepted) the project is named.
    ScratchFolder bare;
    FakeEngine fake;
    EXPECT_TRUE(compose_down_with_volumes(bare.path));
    EXPECT_EQ(fake.calls().at(0).args, (Args{"compose", "--project-name", compose_project_name(bare.path.string()),
                                             "--env-file", "/dev/null", "down", "--volumes", "--remove-orphans"}));
  }
  // A failed start is worded with the engine's name, unlike the bare system text from
  // `run_compose`.
  remember_engine({"/nonexistent/zimbrel/docker", EngineKind::docker});
  EXPECT_EQ(compose_down_with_volumes(folder.path),
            std::unexpected(std::string("Could not run docker: No such file or directory")));
  forget_engine();
}

TEST(ComposeProjectName, FollowsTheFolderName) {
  struct Case {
    std::string folder;
    std::string project;
    std::string display;
  };
  // Both kinds of slash separate, and trailing ones are ignored. The display name is the last part
  // as written; the project name lower-cases it, drops what is not an ASCII letter, digit, `-` or
  // `_`, and starts at a letter or digit. So `--9 Lives!` loses its space, exclamation mark and
  // dashes and gives `9lives`, and a path of slashes alone gives two empty names.
  const Case cases[] = {
      {"C:\\hubs\\My Hub\\", "myhub", "My Hub"},
      {"/srv/hubs/_Lab-2", "lab-2", "_Lab-2"},
      {"/srv/\xc3\x84rger", "rger", "\xc3\x84rger"},
      {"/srv/\xe2\x84\xaa" "ilo", "kilo", "\xe2\x84\xaa" "ilo"},  // the Kelvin sign lower-cases to k
      {"///", "", ""},
      {"plain", "plain", "plain"},
      {"/srv/--9 Lives!/", "9lives", "--9 Lives!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_project_name(c.folder), c.project) << c.folder;
    EXPECT_EQ(folder_display_name(c.folder), c.display) << c.folder;
  }
}

TEST(StripVerbatimPrefix, GivesThePlainFormWhenShort) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string long_tail(260, 'a');
  // The prefix goes only where a plain drive or share path remains that Windows accepts. A volume
  // name has no such form, 260 letters after `C:\` make a path beyond the usual limit of 260
  // characters, and text with an invalid byte is returned untouched.
  const Case cases[] = {
      {"\\\\?\\C:\\hubs\\lab", "C:\\hubs\\lab"},
      {"\\\\?\\UNC\\server\\share\\lab", "\\\\server\\share\\lab"},
      {"\\\\?\\Volume{1234}\\lab", "\\\\?\\Volume{1234}\\lab"},
      {"\\\\?\\C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"/home/dev/hub", "/home/dev/hub"},
      {"C:", "C:"},
      {"\\\\?\\C:\\bad\xff", "\\\\?\\C:\\bad\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.want) << c.in;
}

TEST(FolderIsRemovable, RefusesTheProfileFolderAndShallowFolders) {
  struct Case {
    fs::path folder;
    std::optional<fs::path> profile;
    bool want;
  };
  // Paths are compared after tidying, so a trailing or doubled slash does not hide the profile
  // folder. Without a known profile the depth decides: `/home` is one level below the root and
  // refused, `/srv/hubs` is two and allowed.
  const Case cases[] = {
      {"/home/dev", fs::path("/home/dev"), false},
      {"/home/dev/", fs::path("/home//dev"), false},
      {"/home", std::nullopt, false},
      {"/", std::nullopt, false},
      {"/home/dev/hub", fs::path("/home/dev"), true},
      {"/srv/hubs", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_is_removable(c.folder, c.profile), c.want) << c.folder;
}

}  // namespace
}  // namespace zimbrel::core
