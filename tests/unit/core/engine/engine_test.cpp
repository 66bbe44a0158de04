/*
 * Checks how a Docker or Podman program is found, settled on for the process, asked for its
 * version and run as a child. The search tests work on a made-up machine: a map serves as the
 * environment, one set says which programs answer, another which files exist, and a log keeps the
 * order of the questions. The child-process tests run a scripted fake program instead, and some
 * change real environment variables around it. The settled choice and the hub's engine are
 * process-wide state, so tests that touch them call forget_engine to keep one case from leaking
 * into the next.
 */
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/engine/docker.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below; without it a failed comparison would not show the program and kind in readable
// form.
void PrintTo(const EngineChoice& choice, std::ostream* os) {
  *os << '{' << choice.program << ", " << engine_program_name(choice.kind) << '}';
}

namespace {

namespace fs = std::filesystem;
using platform::MapEnvironment;

TEST(PathWithProgramFolder, PutsTheProgramFolderFirstOnce) {
  struct Case {
    const char* name;
    HostFlavor flavor;
    std::string program;
    // No value leaves PATH unset, which is a different case from an empty PATH.
    std::optional<std::string> path;
    // No value means PATH needs no change, either because the folder is there already or because
    // the program gives no folder that can be added.
    std::optional<std::string> want;
  };
  const std::string desktop = "C:\\Program Files\\Docker\\Docker\\resources\\bin";
  // The comparison ignores dots, doubled separators and a trailing separator, but not letter case:
  // a lower-case spelling of the same Windows folder still gets the folder put in front. An unset
  // PATH differs by platform: Windows gives the folder and a ";", unix gives the bare folder,
  // because an empty unix entry would mean the working folder.
  const Case cases[] = {
      {"bare name", HostFlavor::windows, "docker", "C:\\Windows", std::nullopt},
      {"windows folder added", HostFlavor::windows, desktop + "\\docker.exe", "C:\\Windows;C:\\tools",
       desktop + ";C:\\Windows;C:\\tools"},
      {"windows folder present with a trailing separator", HostFlavor::windows, desktop + "\\docker.exe",
       "C:\\Windows;" + desktop + "\\", std::nullopt},
      {"windows folder present with a dot and a doubled separator", HostFlavor::windows, desktop + "\\docker.exe",
       "C:\\Program Files\\.\\Docker\\\\Docker\\resources\\bin", std::nullopt},
      {"windows letter case differs", HostFlavor::windows, desktop + "\\docker.exe",
       "c:\\program files\\docker\\docker\\resources\\bin", desktop + ";c:\\program files\\docker\\docker\\resources\\bin"},
      {"windows PATH unset", HostFlavor::windows, desktop + "\\docker.exe", std::nullopt, desktop + ";"},
      {"windows quoted entry keeps its quotes", HostFlavor::windows, desktop + "\\docker.exe",
       "\"C:\\a;b\";C:\\c", desktop + ";\"C:\\a;b\";C:\\c"},
      {"windows folder holding a quote", HostFlavor::windows, "C:\\we\"ird\\docker.exe", "C:\\Windows", std::nullopt},
      {"unix folder added", HostFlavor::unix, "/home/dev/.rd/bin/docker", "/usr/bin:/bin",
       "/home/dev/.rd/bin:/usr/bin:/bin"},
      {"unix folder present", HostFlavor::unix, "/home/dev/.rd/bin/docker", "/usr/bin:/home/dev/./.rd//bin/",
       std::nullopt},
      {"unix PATH unset adds no empty entry", HostFlavor::unix, "/opt/bin/docker", std::nullopt, "/opt/bin"},
      {"unix empty entries stay", HostFlavor::unix, "/opt/bin/docker", "/usr/bin::", "/opt/bin:/usr/bin::"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.path) env.set("PATH", *c.path);
    EXPECT_EQ(path_with_program_folder(c.program, env, c.flavor), c.want) << c.name;
  }
}

// A machine for the engine search: which programs answer "--version" and which files exist.
struct SearchWorld {
  MapEnvironment env;
  // Matched as exact text, so "docker" and a full path ending in docker are two separate programs
  // here.
  std::set<std::string> answering;
  // Also exact text: a file counts as present only when the search spells its path the same way,
  // as in "./docker".
  std::set<std::string> files;
  // Holds failed questions as well as answered ones, in order, and is not cleared between calls of
  // choose.
  std::vector<std::string> asked;

  // The result points at env and its callbacks capture this, so the world must outlive the search
  // and stay where it is. The callbacks read the sets when called, which lets a test change the
  // machine after building the search.
  EngineSearch search(HostFlavor flavor) {
    EngineSearch s;
    s.env = &env;
    s.flavor = flavor;
    s.version_answer = [this](const std::string& program) -> VersionReply {
      asked.push_back(program);
      if (answering.contains(program)) return "Docker version 1.0";
      return std::unexpected("failed: exited with exit code: 1");
    };
    s.is_file = [this](const fs::path& p) { return files.contains(p.string()); };
    return s;
  }
  // Forgets first so that an engine settled on earlier cannot be returned in place of a real
  // search, and again afterwards so that the next test starts with nothing kept.
  EngineChoice choose(HostFlavor flavor) {
    forget_engine();
    auto s = search(flavor);
    auto chosen = selected_engine(s);
    forget_engine();
    return chosen;
  }
};

TEST(SelectedEngine, FollowsThePreferenceThenDockerThenPodman) {
  struct Case {
    const char* name;
    std::optional<std::string> preference;
    std::set<std::string> answering;
    EngineChoice want;
  };
  // " Podman " is trimmed and lower-cased before it is matched, and "colima" matches no engine, so
  // the usual order applies. When nothing answers, the result is still a choice, plain "docker",
  // and not an error.
  const Case cases[] = {
      {"preference with blanks and capitals", " Podman ", {"docker", "podman"}, {"podman", EngineKind::podman}},
      {"unknown preference ignored", "colima", {"docker", "podman"}, {"docker", EngineKind::docker}},
      {"preferred engine missing", "podman", {"docker"}, {"docker", EngineKind::docker}},
      {"podman when docker is missing", std::nullopt, {"podman"}, {"podman", EngineKind::podman}},
      {"nothing anywhere", std::nullopt, {}, {"docker", EngineKind::docker}},
  };
  for (const auto& c : cases) {
    SearchWorld world;
    if (c.preference) world.env.set("ZIMBREL_ENGINE", *c.preference);
    world.answering = c.answering;
    EXPECT_EQ(world.choose(HostFlavor::unix), c.want) << c.name;
  }
}

// Docker alone on the machine is chosen without running it: its answer could not change the choice.
// Anything else it could fall back to is asked for as before.
TEST(SelectedEngine, DockerAloneIsChosenWithoutAskingIt) {
  struct Case {
    const char* name;
    std::optional<std::string> preference;
    std::set<std::string> files;
    // Whether the search has to run at least one program before it can settle.
    bool asks;
  };
  // The chosen engine is the same in all rows; what differs is whether a question was needed. In
  // the last row the file lies in /usr/sbin, which is not on the PATH set below, so docker is not
  // known to be there and has to be asked.
  const Case cases[] = {
      {"docker alone on PATH", std::nullopt, {"/usr/bin/docker"}, false},
      {"docker in the working folder by an empty entry", std::nullopt, {"./docker"}, false},
      {"podman on PATH too", std::nullopt, {"/usr/bin/docker", "/opt/bin/podman"}, true},
      {"Rancher Desktop's docker too", std::nullopt, {"/usr/bin/docker", "/home/dev/.rd/bin/docker"}, true},
      {"a preference named", "docker", {"/usr/bin/docker"}, true},
      {"no docker on PATH", std::nullopt, {"/usr/sbin/docker"}, true},
  };
  for (const auto& c : cases) {
    SearchWorld world;
    // The doubled colon leaves an empty entry, which on unix means the working folder; this is
    // what makes "./docker" count as on PATH.
    world.env.set("PATH", "/usr/bin::/opt/bin");
    // Makes /home/dev/.rd/bin/docker a place to look, which the Rancher Desktop row depends on.
    world.env.set("HOME", "/home/dev");
    if (c.preference) world.env.set("ZIMBREL_ENGINE", *c.preference);
    world.files = c.files;
    world.answering = {"docker"};
    EXPECT_EQ(world.choose(HostFlavor::unix), (EngineChoice{"docker", EngineKind::docker})) << c.name;
    EXPECT_EQ(!world.asked.empty(), c.asks) << c.name;
  }
}

TEST(SelectedEngine, SearchesWindowsInstallFolders) {
  const std::string desktop_docker = "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe";
  SearchWorld world;
  world.env.set("ProgramFiles", "C:\\Program Files");
  // Plain "docker" does not answer here, so the search has to go on to the install folders.
  world.answering = {desktop_docker};
  world.files = {desktop_docker};
  EXPECT_EQ(world.choose(HostFlavor::windows), (EngineChoice{desktop_docker, EngineKind::docker}));

  // A candidate that is not a file is never run.
  SearchWorld folder_only;
  folder_only.env.set("ProgramFiles", "C:\\Program Files");
  // This program would answer if run, but files is empty, so only the file check keeps it from
  // being asked. The choice then ends at plain "docker".
  folder_only.answering = {desktop_docker};
  EXPECT_EQ(folder_only.choose(HostFlavor::windows), (EngineChoice{"docker", EngineKind::docker}));
  for (const auto& asked : folder_only.asked) EXPECT_NE(asked, desktop_docker);
}

TEST(EngineProgramCandidates, ListsTheInstallFoldersInOrder) {
  SearchWorld world;
  world.env.set("USERPROFILE", "C:\\Users\\dev");
  world.env.set("LOCALAPPDATA", "C:\\Users\\dev\\AppData\\Local");
  world.env.set("ProgramFiles", "C:\\Program Files");
  // The Rancher Desktop folder is listed because the application's own file exists. None of the
  // docker.exe paths expected below are in this set, so the list holds places to try, not programs
  // known to exist.
  world.files = {"C:\\Users\\dev\\AppData\\Local\\Programs\\Rancher Desktop\\Rancher Desktop.exe"};
  auto search = world.search(HostFlavor::windows);
  std::vector<std::string> got;
  for (const auto& p : engine_program_candidates("docker", search)) got.push_back(p.string());
  const std::vector<std::string> want = {
      "C:\\Users\\dev\\.rd\\bin\\docker.exe",
      "C:\\Users\\dev\\AppData\\Local\\Programs\\Rancher Desktop\\resources\\resources\\win32\\bin\\docker.exe",
      "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe",
      "C:\\Program Files\\RedHat\\Podman\\docker.exe",
  };
  EXPECT_EQ(got, want);

  SearchWorld bare;
  bare.env.set("USERPROFILE", "C:\\Users\\dev");
  auto without_program_files = bare.search(HostFlavor::windows);
  // With LOCALAPPDATA and ProgramFiles unset, their folders drop out and a single candidate is
  // left.
  EXPECT_EQ(engine_program_candidates("podman", without_program_files).size(), 1u);

  SearchWorld unix_world;
  unix_world.env.set("HOME", "/home/dev");
  auto unix_search = unix_world.search(HostFlavor::unix);
  EXPECT_EQ(engine_program_candidates("docker", unix_search), (std::vector<fs::path>{"/home/dev/.rd/bin/docker"}));
  EXPECT_TRUE(rancher_desktop_folders(unix_search).empty());
}

TEST(SelectedEngine, RancherDesktopUnlessTheProfileBinAnswersFirst) {
  const std::string local = "C:\\Users\\dev\\AppData\\Local";
  const std::string rd_app = local + "\\Programs\\Rancher Desktop";
  const std::string rd_docker = rd_app + "\\resources\\resources\\win32\\bin\\docker.exe";
  const std::string profile_docker = "C:\\Users\\dev\\.rd\\bin\\docker.exe";
  SearchWorld world;
  world.env.set("USERPROFILE", "C:\\Users\\dev");
  world.env.set("LOCALAPPDATA", local);
  world.files = {rd_app + "\\Rancher Desktop.exe", rd_docker, profile_docker};
  // Both docker files exist, but the one in the profile does not answer yet, so the search passes
  // over it to Rancher Desktop's own copy.
  world.answering = {rd_docker};
  EXPECT_EQ(world.choose(HostFlavor::windows).program, rd_docker);
  // Now both answer and the earlier candidate wins. choose forgets the first result, so this is a
  // new search and not the kept choice.
  world.answering.insert(profile_docker);
  EXPECT_EQ(world.choose(HostFlavor::windows).program, profile_docker);
}

TEST(SelectedEngine, SearchesOnceAndKeepsTheChoice) {
  SearchWorld world;
  world.answering = {"podman"};
  forget_engine();
  auto search = world.search(HostFlavor::unix);
  EXPECT_EQ(selected_engine(search), (EngineChoice{"podman", EngineKind::podman}));
  const auto asked = world.asked.size();
  // A new search would now pick docker; getting podman again, with no further question in the log,
  // shows that the kept choice was used.
  world.answering = {"docker"};
  EXPECT_EQ(selected_engine(search), (EngineChoice{"podman", EngineKind::podman}));
  EXPECT_EQ(world.asked.size(), asked);
  // Replaces the kept choice outright, without asking whether the program answers.
  remember_engine({"/opt/x/docker", EngineKind::docker});
  EXPECT_EQ(selected_engine(search).program, "/opt/x/docker");
  // Only after this does the changed machine take effect: the next call searches again and finds
  // docker.
  forget_engine();
  EXPECT_EQ(selected_engine(search), (EngineChoice{"docker", EngineKind::docker}));
  forget_engine();
}

// A hub's own engine drives it whatever else the machine has: the choice or the error, for each
// recorded engine, the state of its program, the other engine there or not, and ZIMBREL_ENGINE.
TEST(UseHubEngine, TheRecordedEngineOrAnError) {
  enum class Own { answers, fails, hangs };
  struct Reply {
    Own own;
    // Null when the program answers, otherwise the reason the reply carries; the branches below
    // test this field.
    const char* why;
  };
  const Reply replies[] = {{Own::answers, nullptr},
                           {Own::fails, "failed: exited with exit code: 1"},
                           {Own::hangs, "did not answer within 10s"}};
  // The loops cover 2 engines, 3 replies, the other engine there or not, and 3 preferences: 36
  // cases. The leading blank in " " + own checks that a preference is trimmed before it is
  // compared with the hub's engine.
  for (const EngineKind recorded : {EngineKind::docker, EngineKind::podman}) {
    const std::string own(engine_program_name(recorded));
    const EngineKind other_kind = recorded == EngineKind::docker ? EngineKind::podman : EngineKind::docker;
    const std::string other(engine_program_name(other_kind));
    for (const Reply& reply : replies)
      for (const bool other_present : {false, true})
        for (const std::optional<std::string>& preference : {std::optional<std::string>(), std::optional(" " + own),
                                                            std::optional(other)}) {
          const std::string name = own + (reply.why ? std::string(" ") + reply.why : " answers") +
                                   (other_present ? ", " + other + " there" : "") +
                                   (preference ? ", ZIMBREL_ENGINE=" + *preference : "");
          MapEnvironment env;
          if (preference) env.set("ZIMBREL_ENGINE", *preference);
          std::vector<std::string> asked;
          EngineSearch search;
          search.env = &env;
          // No file exists, so no install folder can supply a program and the bare name is the one
          // candidate.
          search.is_file = [](const fs::path&) { return false; };
          search.version_answer = [&](const std::string& program) -> VersionReply {
            asked.push_back(program);
            // Has to come before the next line, which would otherwise let the failing program
            // answer.
            if (program == own && reply.why) return std::unexpected(reply.why);
            if (program == own || (program == other && other_present)) return program + " version 1.0";
            return std::unexpected("could not be started: No such file or directory");
          };
          forget_engine();
          remember_engine({other, other_kind});  // what an earlier search of this process chose
          const auto used = use_hub_engine(recorded, "/srv/hub", search);

          // Holds in all cases, even when the other engine is present, remembered or named by the
          // preference.
          EXPECT_TRUE(std::find(asked.begin(), asked.end(), other) == asked.end()) << name << ": asked " << other;
          // Tested before reply.why because the refusal does not depend on the program's state:
          // with recorded docker and ZIMBREL_ENGINE=podman the result is Preferred even when
          // docker hangs. The empty log shows that nothing was run to find this out.
          if (preference == other) {
            ASSERT_FALSE(used) << name;
            const auto* refused = std::get_if<HubEngineError::Preferred>(&used.error().value);
            ASSERT_NE(refused, nullptr) << name;
            EXPECT_EQ(refused->named, other_kind) << name;
            EXPECT_TRUE(asked.empty()) << name;
          } else if (reply.why) {
            ASSERT_FALSE(used) << name;
            const auto* unanswered = std::get_if<HubEngineError::Unanswered>(&used.error().value);
            ASSERT_NE(unanswered, nullptr) << name;
            EXPECT_EQ(unanswered->program, own) << name;
            EXPECT_EQ(unanswered->why, reply.why) << name;
            EXPECT_EQ(used.error().kind, recorded) << name;
            // A failed attempt must not leave a hub engine behind, or later calls would use a
            // program that did not answer.
            EXPECT_EQ(hub_engine(), std::nullopt) << name;
          } else {
            ASSERT_TRUE(used) << name << ": " << used.error().message();
            EXPECT_EQ(*used, (EngineChoice{own, recorded})) << name;
            // One question is enough: the answer that proves the engine works is also the one kept
            // in hub_engine.
            EXPECT_EQ(asked, std::vector<std::string>{own}) << name;
            ASSERT_TRUE(hub_engine()) << name;
            EXPECT_EQ(hub_engine()->version_answer, own + " version 1.0") << name;
            // Kept for the process: a later choice of the search does not displace it.
            remember_engine({other, other_kind});
            EXPECT_EQ(selected_engine(search), (EngineChoice{own, recorded})) << name;
          }
          // Clears the choice and the hub's engine, so the next combination starts from nothing.
          forget_engine();
        }
  }
}

TEST(UseHubEngine, FindsTheProgramWhereTheSearchFindsIt) {
  SearchWorld world;
  world.env.set("HOME", "/home/dev");
  world.files = {"/home/dev/.rd/bin/docker"};
  world.answering = {"/home/dev/.rd/bin/docker", "podman"};
  forget_engine();
  const auto used = use_hub_engine(EngineKind::docker, "/srv/hub", world.search(HostFlavor::unix));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->program, "/home/dev/.rd/bin/docker");
  // The bare name is tried first and fails, then the file in the install folder answers. Podman
  // would answer too, but it is of the wrong kind and is not asked.
  EXPECT_EQ(world.asked, (std::vector<std::string>{"docker", "/home/dev/.rd/bin/docker"}));
  EXPECT_EQ(selected_engine().program, "/home/dev/.rd/bin/docker");
  forget_engine();
  // forget_engine drops the hub's engine along with the ordinary choice.
  EXPECT_EQ(hub_engine(), std::nullopt);
}

// An engine of the hub's kind that this process settled on already is the hub's; the other is not.
TEST(UseHubEngine, KeepsAnEngineOfItsKindSettledOnBefore) {
  SearchWorld world;
  world.answering = {"docker", "podman"};
  forget_engine();
  remember_engine({"/opt/fake/docker", EngineKind::docker});
  const auto used = use_hub_engine(EngineKind::docker, "/srv/hub", world.search(HostFlavor::unix));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->program, "/opt/fake/docker");
  EXPECT_TRUE(world.asked.empty());
  ASSERT_TRUE(hub_engine());
  // No program was run, so there is no version answer to keep; code that reads this field must
  // allow for its absence.
  EXPECT_EQ(hub_engine()->version_answer, std::nullopt);

  // The preference is checked again on each call: docker is already settled as the hub's engine,
  // yet naming podman now makes the same request fail.
  world.env.set("ZIMBREL_ENGINE", "podman");
  const auto refused = use_hub_engine(EngineKind::docker, "/srv/hub", world.search(HostFlavor::unix));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<HubEngineError::Preferred>(refused.error().value));
  forget_engine();
}

TEST(HubEngineError, SaysWhichEngineTheHubWasMadeWithAndWhy) {
  // The message uses the display name, Docker, in prose and the program name, docker, in the
  // command and in the value to set, so the two spellings are not interchangeable.
  const HubEngineError hung{"/srv/hub", EngineKind::docker,
                            HubEngineError::Unanswered{"docker", "did not answer within 10s"}};
  EXPECT_EQ(hung.message(),
            "the hub in /srv/hub was made with Docker, and `docker --version` did not answer within 10s; nothing was "
            "done. Its containers are Docker's, so no other engine stands in: `zimbrel doctor` checks the engine");
  const HubEngineError preferred{"/srv/hub", EngineKind::podman, HubEngineError::Preferred{EngineKind::docker}};
  EXPECT_EQ(preferred.message(),
            "the hub in /srv/hub was made with Podman, but ZIMBREL_ENGINE names Docker; nothing was done. A hub runs "
            "on the engine it was made with: unset ZIMBREL_ENGINE, or set it to podman, for this hub");
}

TEST(ProgramVersionAnswer, RunsTheProgramItself) {
  testing::FakeEngine fake;
  // The answer is the program's output as it came, with its line end still on it.
  EXPECT_EQ(program_version_answer(testing::FakeEngine::program()), "Docker version 99.0.0, build fake\n");
  // The mere presence of this file makes the fake fail its version question; the content does not
  // matter.
  std::ofstream(fake.dir() / "no-version") << "";
  EXPECT_EQ(program_version_answer(testing::FakeEngine::program()), std::nullopt);
  // A program that cannot be started gives the same empty result as one that fails. Callers that
  // need the reason use program_version_reply.
  EXPECT_EQ(program_version_answer("zimbrel-no-such-engine"), std::nullopt);
  EXPECT_TRUE(fake.calls().empty()) << "--version is not logged as a call";
}

// Why a program did not answer, worded to follow "`docker --version` ".
TEST(ProgramVersionReply, SaysWhyAProgramDidNotAnswer) {
  testing::FakeEngine fake;
  ::setenv("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1", 1);
  // What the program writes to its error output becomes the reason. The next script exits with 3
  // and writes nothing, so there the exit code is reported instead.
  fake.script("version-flag", "echo 'permission denied on the socket' >&2; exit 2");
  EXPECT_EQ(program_version_reply(testing::FakeEngine::program()),
            VersionReply(std::unexpected("failed: permission denied on the socket")));
  fake.script("version-flag", "exit 3");
  EXPECT_EQ(program_version_reply(testing::FakeEngine::program()),
            VersionReply(std::unexpected("failed: exited with exit code: 3")));
  // Sleeps far past the one-second limit set above. With exec the sleep takes over the shell's
  // process, so ending that child leaves no sleep running.
  fake.script("version-flag", "exec sleep 30");
  EXPECT_EQ(program_version_reply(testing::FakeEngine::program()),
            VersionReply(std::unexpected("did not answer within 1s")));
  ::unsetenv("ZIMBREL_TEST_CHILD_LIMIT_SECONDS");
  const auto missing = program_version_reply("zimbrel-no-such-engine");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE(missing.error().starts_with("could not be started: ")) << missing.error();
}

// What GOMAXPROCS each engine child sees: a query runs with one worker unless the user chose.
TEST(EngineCommand, AQueryRunsWithOneRuntimeWorkerUnlessTheUserChose) {
  testing::FakeEngine fake;
  // The form without a colon prints "unset" only for a variable that does not exist. An empty
  // value prints as empty, which keeps the two cases apart.
  const std::string says = "printf '%s' \"${GOMAXPROCS-unset}\"\n";
  for (const char* key : {"ps", "image-inspect-x", "volume", "network", "info", "compose-up", "compose-ps", "run", "rm"})
    fake.script(key, says);
  fake.script("version-flag", says);
  struct Case {
    std::vector<std::string> args;
    // An empty string is a choice by the user and must reach the child as it is; only no value
    // lets the default of 1 apply.
    std::optional<std::string> users;
    std::string want;
  };
  // Queries sent to the engine itself get one worker. Compose commands are left alone, even
  // "compose ps", as are run and rm, which do work and do not just report.
  const std::vector<Case> cases = {
      {{"ps", "--all"}, std::nullopt, "1"},
      {{"image", "inspect", "x"}, std::nullopt, "1"},
      {{"volume", "ls"}, std::nullopt, "1"},
      {{"network", "inspect", "n"}, std::nullopt, "1"},
      {{"info", "--format", "{{json .}}"}, std::nullopt, "1"},
      {{"ps"}, "4", "4"},
      {{"ps"}, "", ""},
      {{"compose", "up", "-d"}, std::nullopt, "unset"},
      {{"compose", "ps"}, std::nullopt, "unset"},
      {{"run", "--rm", "image"}, std::nullopt, "unset"},
      {{"rm", "-f", "c"}, std::nullopt, "unset"},
  };
  ::unsetenv("GOMAXPROCS");
  // GOMAXPROCS is removed from the test's own environment first; a value inherited from the
  // developer's shell would count as the user's choice and upset the rows that expect 1 or unset.
  for (const auto& c : cases) {
    platform::Command command(testing::FakeEngine::program(), c.args);
    if (c.users) command.set_env("GOMAXPROCS", *c.users);
    auto output = run_engine_child(std::move(command), std::chrono::seconds(10));
    ASSERT_TRUE(output) << c.args.front();
    EXPECT_EQ(output->out, c.want) << c.args.front() << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  // The version question counts as a query too, so it gets one worker by default and follows the
  // user's value once that is set.
  EXPECT_EQ(program_version_answer(testing::FakeEngine::program()), "1");
  ::setenv("GOMAXPROCS", "3", 1);
  EXPECT_EQ(program_version_answer(testing::FakeEngine::program()), "3");
  // Here the value comes from the process environment and not from the command: both places count
  // as the user's choice.
  auto inherited = run_engine_child(platform::Command(testing::FakeEngine::program(), {"ps"}), std::chrono::seconds(10));
  ::unsetenv("GOMAXPROCS");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, "3");
}

TEST(EngineCommand, PutsAnInstallFolderOnPath) {
  auto full = engine_command({"/opt/engine/bin/docker", EngineKind::docker});
  EXPECT_EQ(full.program, "/opt/engine/bin/docker");
  ASSERT_TRUE(full.env_value("PATH"));
  // The colon shows that the folder is a whole entry at the front, with the rest of PATH behind
  // it.
  EXPECT_TRUE(full.env_value("PATH")->starts_with("/opt/engine/bin:"));
  auto bare = engine_command({"docker", EngineKind::docker});
  // A bare name has no folder to add, so the child simply inherits the environment without an
  // override.
  EXPECT_TRUE(bare.env.empty());
}

TEST(InDeploymentFolder, UsesTheResolvedFolderForWorkingFolderAndPwd) {
  testing::ScratchFolder scratch;
  fs::create_directories(scratch.path / "real" / "hub");
  // Gives one folder two spellings, link/hub and real/hub, so the test can tell a resolved path
  // from one passed through unchanged.
  fs::create_directory_symlink(scratch.path / "real", scratch.path / "link");
  platform::Command command("true");
  in_deployment_folder(command, scratch.path / "link" / "hub");
  const std::string real = (scratch.path / "real" / "hub").string();
  EXPECT_EQ(command.cwd, fs::path(real));
  // PWD has to agree with the working folder: a child that trusts PWD would otherwise see the
  // link's spelling and take it for another folder.
  EXPECT_EQ(command.env_value("PWD"), real);
  EXPECT_EQ(engine_folder_text(scratch.path / "link" / "hub" / ".." / "hub"), real);
  // A folder that does not exist is no error: the path is still tidied, so gone/./x becomes
  // gone/x.
  EXPECT_EQ(engine_folder_text(scratch.path / "gone" / "." / "x"), (scratch.path / "gone" / "x").string());
}

}  // namespace
}  // namespace zimbrel::core
