/*
 * Checks how an engine's state, brand, kind and platform turn into advice, and how that advice
 * becomes launch commands and text. Most tests pass an `EngineSearch` built by `FakeMachine`,
 * whose variables and existing files are plain data, so Windows and macOS cases give the same
 * answer on any host. One sweep compares the titles from `remedies_for` with an ordered rule
 * table; the narrower tests after it look at the steps inside single remedies, which change with
 * the tools found. The program lookup is the exception and uses a real folder with a real
 * executable.
 */
#include "core/engine/remedy.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// A machine with nothing installed, whose file checks answer from a fixed set.
struct FakeMachine {
  platform::MapEnvironment env;
  std::set<std::string> files;
  // The returned search points back to this object: `env` by address and `files` through the
  // captured `this`. The machine must outlive it, and entries added later are visible to a search
  // made earlier. The flavor stays Windows unless given, even where a test asks about another
  // platform.
  EngineSearch search(HostFlavor flavor = HostFlavor::windows) const {
    EngineSearch s;
    s.env = &env;
    s.flavor = flavor;
    // A failing answer to each version question means that no tool has to be run to get one.
    s.version_answer = [](const std::string&) -> VersionReply { return std::unexpected("failed"); };
    // Compares the path text exactly. A Windows path is just a string on a POSIX host, so the code
    // under test must build it with the same backslashes that the test put into the set.
    s.is_file = [this](const fs::path& p) { return files.contains(p.string()); };
    return s;
  }
};

// Keeps the order, which matters because the first remedy is the primary one.
std::vector<std::string> titles(const std::vector<Remedy>& remedies) {
  std::vector<std::string> out;
  for (const auto& r : remedies) out.push_back(r.title);
  return out;
}

// These four lists are written out by hand and drive the sweep below. A new enumerator has to be
// added here and covered in the table, or the sweep passes without looking at it.
constexpr EngineState kStates[] = {EngineState::ready, EngineState::missing, EngineState::no_compose,
                                   EngineState::no_daemon, EngineState::too_old};
constexpr EngineBrand kBrands[] = {EngineBrand::docker_desktop, EngineBrand::colima,         EngineBrand::orb_stack,
                                   EngineBrand::rancher_desktop, EngineBrand::podman_desktop, EngineBrand::native,
                                   EngineBrand::unknown};
constexpr HostPlatform kPlatforms[] = {HostPlatform::macos, HostPlatform::windows, HostPlatform::linux,
                                       HostPlatform::other};
constexpr EngineKind kKinds[] = {EngineKind::docker, EngineKind::podman};

// The catalogue's choice table, row by row; the first row that matches decides.
struct Row {
  EngineState state;
  // Tells whether the row applies; the state is compared separately, so a predicate sees just the
  // remaining four inputs.
  std::function<bool(HostPlatform, EngineBrand, EngineKind, bool rancher_installed)> when;
  // The titles expected, in order. An empty list means that no remedy is offered.
  std::vector<std::string> titles;
};

// Order carries meaning: narrow rows stand before the broad ones that would also match. Each state
// ends in a row that accepts anything, so a lookup can't come up empty for the states listed.
std::vector<Row> choice_table() {
  using P = HostPlatform;
  using B = EngineBrand;
  using K = EngineKind;
  using S = EngineState;
  auto any = [](P, B, K, bool) { return true; };
  // Two traces: too_old with Colima on macOS stops at "Update with Homebrew", while the same brand
  // on Linux passes the macOS and brand rows and ends at "Update Docker Engine". For a missing
  // engine, the Linux, other and macOS rows come first, so the installed flag makes a difference
  // on Windows alone.
  return {
      {S::ready, any, {}},
      {S::too_old, [](P p, B b, K, bool) { return p == P::macos && b == B::docker_desktop; }, {"Update Docker Desktop"}},
      {S::too_old, [](P p, B b, K, bool) { return p == P::macos && (b == B::colima || b == B::native); },
       {"Update with Homebrew"}},
      {S::too_old, [](P p, B b, K, bool) { return p == P::macos && b == B::orb_stack; }, {"Update OrbStack"}},
      {S::too_old, [](P p, B b, K, bool) { return p == P::macos && b == B::rancher_desktop; }, {"Update Rancher Desktop"}},
      {S::too_old, [](P p, B, K, bool) { return p == P::macos; }, {"Update your engine"}},
      {S::too_old, [](P, B b, K, bool) { return b == B::docker_desktop; }, {"Update Docker Desktop"}},
      {S::too_old, [](P, B b, K, bool) { return b == B::orb_stack; }, {"Update OrbStack"}},
      {S::too_old, [](P, B b, K, bool) { return b == B::rancher_desktop; }, {"Update Rancher Desktop"}},
      {S::too_old, [](P p, B, K, bool) { return p == P::linux; }, {"Update Docker Engine"}},
      {S::too_old, any, {"Update your engine"}},
      {S::no_compose, [](P, B, K k, bool) { return k == K::podman; }, {"Compose for Podman"}},
      {S::no_compose, [](P p, B, K, bool) { return p == P::macos; }, {"The Compose plugin", "Update the app instead"}},
      {S::no_compose, [](P p, B b, K, bool) { return p == P::windows && b == B::rancher_desktop; },
       {"Rancher Desktop's container runtime"}},
      {S::no_compose, [](P p, B, K, bool) { return p == P::windows; }, {"Update the app"}},
      {S::no_compose, any, {"The Compose plugin"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::docker_desktop; }, {"Start Docker Desktop"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::colima; }, {"Start Colima"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::orb_stack; }, {"Start OrbStack"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::rancher_desktop; }, {"Start Rancher Desktop"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::podman_desktop; }, {"Start the Podman machine"}},
      {S::no_daemon, [](P, B b, K k, bool) { return b == B::native && k == K::podman; }, {"Start the Podman service"}},
      {S::no_daemon, [](P, B b, K, bool) { return b == B::native; }, {"Start the daemon"}},
      {S::no_daemon, any, {"Start the engine"}},
      {S::missing, [](P p, B, K, bool) { return p == P::linux || p == P::other; }, {"Docker Engine", "Podman"}},
      {S::missing, [](P p, B, K, bool) { return p == P::macos; },
       {"Colima", "OrbStack", "Podman Desktop", "Docker Desktop"}},
      {S::missing, [](P, B, K, bool installed) { return installed; }, {"Finish setting up Rancher Desktop"}},
      {S::missing, any, {"Rancher Desktop", "Podman Desktop", "Docker Desktop"}},
  };
}

// Covers 5 states, 4 platforms, 7 brands, 2 kinds and the installed flag both ways, which makes
// 560 combinations, and compares titles and the primary mark for each.
TEST(RemediesFor, EveryStateBrandKindAndPlatform) {
  const auto table = choice_table();
  FakeMachine machine;
  const auto search = machine.search();
  for (auto state : kStates)
    for (auto platform : kPlatforms)
      for (auto brand : kBrands)
        for (auto kind : kKinds)
          for (bool installed : {false, true}) {
            // Brew and winget stay unset throughout, so the sweep says nothing about how package
            // managers change the steps; the tests further down do that.
            HostTools tools;
            tools.rancher_desktop_installed = installed;
            const auto remedies = remedies_for(state, brand, kind, platform, tools, search);
            // Finds the first matching row, the same rule by which the table is meant to be read.
            const Row* row = nullptr;
            for (const auto& r : table)
              if (r.state == state && r.when(platform, brand, kind, installed)) {
                row = &r;
                break;
              }
            // Ends the test before `row` is dereferenced, should a new state have no rows yet.
            ASSERT_NE(row, nullptr);
            const std::string where = std::string(state_text(state)) + "/" + std::string(platform_text(platform)) +
                                      "/" + std::string(brand_text(brand)) + "/" +
                                      std::string(engine_program_name(kind));
            EXPECT_EQ(titles(remedies), row->titles) << where;
            // The first remedy must be primary and all later ones not. With an empty list, as for
            // a ready engine, the loop has nothing to check.
            for (std::size_t i = 0; i < remedies.size(); ++i) EXPECT_EQ(remedies[i].primary, i == 0) << where;
          }
}

// With an unknown brand there is no app to open. Windows gets a remedy without steps, while Linux
// gets a command to copy for the case that the engine is a plain daemon.
TEST(RemediesFor, StartTheEngineStepsByPlatform) {
  FakeMachine machine;
  const auto windows = remedies_for(EngineState::no_daemon, EngineBrand::unknown, EngineKind::docker,
                                    HostPlatform::windows, {}, machine.search());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].steps.empty());
  const auto linux = remedies_for(EngineState::no_daemon, EngineBrand::unknown, EngineKind::docker, HostPlatform::linux,
                                  {}, machine.search());
  // `at` throws on an empty list, which fails the test cleanly where plain indexing would be
  // undefined.
  ASSERT_EQ(linux.at(0).steps.size(), 1u);
  EXPECT_EQ(linux[0].steps[0], RemedyStep(CopyCommand{"If it is a plain daemon", "sudo systemctl enable --now docker"}));
}

// OrbStack can't be launched on Windows, so the start step is left out, but the remedy must still
// explain what to do. The macOS call shows that the step returns once a launch command exists.
TEST(RemediesFor, StartAppWithoutLaunchCommandKeepsTitleAndBody) {
  FakeMachine machine;
  const auto remedies = remedies_for(EngineState::no_daemon, EngineBrand::orb_stack, EngineKind::docker,
                                     HostPlatform::windows, {}, machine.search());
  ASSERT_EQ(remedies.size(), 1u);
  EXPECT_EQ(remedies[0].title, "Start OrbStack");
  EXPECT_EQ(remedies[0].body, "OrbStack is installed but not running. Open it; the daemon comes up in a moment.");
  EXPECT_TRUE(remedies[0].steps.empty());
  const auto mac = remedies_for(EngineState::no_daemon, EngineBrand::orb_stack, EngineKind::docker, HostPlatform::macos,
                                {}, machine.search());
  const std::vector<RemedyStep> start{StartEngine{"Start OrbStack", StartTarget::orb_stack}};
  EXPECT_EQ(mac.at(0).steps, start);
}

// The installer button needs Homebrew. Without it the steps are a note and then, first among the
// commands to copy, the one that installs Homebrew itself; with it they shrink to the button and
// one command.
TEST(RemediesFor, ColimaStepsDependOnHomebrew) {
  FakeMachine machine;
  const auto without = remedies_for(EngineState::missing, EngineBrand::unknown, EngineKind::docker,
                                    HostPlatform::macos, {}, machine.search());
  const auto& colima = without.at(0);
  ASSERT_EQ(colima.steps.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Note>(colima.steps[0]));
  // No step may run an installer here, since that installer would call the missing brew.
  for (const auto& step : colima.steps) EXPECT_FALSE(std::holds_alternative<RunInstaller>(step));
  EXPECT_EQ(std::get<CopyCommand>(colima.steps[1]).command,
            "/bin/bash -c \"$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"");

  HostTools tools;
  tools.brew = "/opt/homebrew/bin/brew";
  const auto with = remedies_for(EngineState::missing, EngineBrand::unknown, EngineKind::docker, HostPlatform::macos,
                                 tools, machine.search());
  ASSERT_EQ(with.at(0).steps.size(), 2u);
  EXPECT_EQ(with[0].steps[0], RemedyStep(RunInstaller{"Install Colima with Homebrew", RemedyKind::BrewColima}));
  // The command shown for copying comes from the same function that describes the installer, so
  // the two ways of doing it can't drift apart.
  EXPECT_EQ(std::get<CopyCommand>(with[0].steps[1]).command, installer_command_line(RemedyKind::BrewColima));
}

// Having Homebrew puts an installer step first. Without it the sole step is the command to copy,
// and its label then speaks of both installing and linking.
TEST(RemediesFor, ComposePluginOnMacOsOffersTheInstallerOnlyWithHomebrew) {
  FakeMachine machine;
  HostTools tools;
  tools.brew = "/usr/local/bin/brew";
  const auto with = remedies_for(EngineState::no_compose, EngineBrand::docker_desktop, EngineKind::docker,
                                 HostPlatform::macos, tools, machine.search());
  EXPECT_EQ(with.at(0).steps.at(0),
            RemedyStep(RunInstaller{"Install the compose plugin with Homebrew", RemedyKind::BrewComposePlugin}));
  const auto without = remedies_for(EngineState::no_compose, EngineBrand::docker_desktop, EngineKind::docker,
                                    HostPlatform::macos, {}, machine.search());
  const std::vector<RemedyStep> alone{
      CopyCommand{"Install and link the plugin", std::string(installer_command_line(RemedyKind::BrewComposePlugin))}};
  EXPECT_EQ(without.at(0).steps, alone);
}

// Finding winget adds one step in front, taking four steps to five, and the copy command behind it
// changes its label from the main way to the alternative.
TEST(RemediesFor, RancherDesktopOnWindowsByWinget) {
  FakeMachine machine;
  const auto without = remedies_for(EngineState::missing, EngineBrand::unknown, EngineKind::docker,
                                    HostPlatform::windows, {}, machine.search());
  const auto& plain = without.at(0);
  ASSERT_EQ(plain.steps.size(), 4u);
  EXPECT_EQ(std::get<CopyCommand>(plain.steps[0]).label, "Install with winget");
  HostTools tools;
  tools.winget = "C:\\winget.exe";
  const auto with = remedies_for(EngineState::missing, EngineBrand::unknown, EngineKind::docker, HostPlatform::windows,
                                 tools, machine.search());
  ASSERT_EQ(with.at(0).steps.size(), 5u);
  EXPECT_EQ(with[0].steps[0],
            RemedyStep(RunInstaller{"Install Rancher Desktop with winget", RemedyKind::WingetRancherDesktop}));
  EXPECT_EQ(std::get<CopyCommand>(with[0].steps[1]).label, "Or run it yourself");
}

TEST(RemediesFor, RancherWindowsStartStepOnlyWhenTheAppIsThere) {
  FakeMachine machine;
  // Set before both calls, so the presence of the executable is the one thing that differs between
  // them.
  machine.env.set("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
  const auto absent = remedies_for(EngineState::no_daemon, EngineBrand::rancher_desktop, EngineKind::docker,
                                   HostPlatform::windows, {}, machine.search());
  ASSERT_EQ(absent.at(0).steps.size(), 2u);
  // Without the executable there is nothing to launch, so the steps open with a note; once the
  // file exists, the start step goes in front and two steps become three.
  EXPECT_TRUE(std::holds_alternative<Note>(absent[0].steps[0]));
  machine.files.insert("C:\\Users\\me\\AppData\\Local\\Programs\\Rancher Desktop\\Rancher Desktop.exe");
  const auto present = remedies_for(EngineState::no_daemon, EngineBrand::rancher_desktop, EngineKind::docker,
                                    HostPlatform::windows, {}, machine.search());
  ASSERT_EQ(present.at(0).steps.size(), 3u);
  EXPECT_EQ(present[0].steps[0], RemedyStep(StartEngine{"Start Rancher Desktop", StartTarget::rancher_desktop}));
}

// A script piped straight into a root shell starts running before the download is complete. The
// command must therefore save it to a file first and must not contain the pipe.
TEST(RemediesFor, DockerEngineScriptIsDownloadedBeforeItRuns) {
  FakeMachine machine;
  const auto remedies = remedies_for(EngineState::missing, EngineBrand::unknown, EngineKind::docker,
                                     HostPlatform::linux, {}, machine.search());
  const auto& command = std::get<CopyCommand>(remedies.at(0).steps.at(0)).command;
  EXPECT_EQ(command.find("| sudo sh"), std::string::npos);
  EXPECT_NE(command.find("-o get-docker.sh https://get.docker.com"), std::string::npos);
}

// One row for each target and platform of interest; no value means that the app can't be started
// from here. Colima is limited to macOS and Linux, the desktop apps open by name on macOS, and the
// Podman machine uses the same command on all three platforms listed.
TEST(EngineStartCommand, ByTargetAndPlatform) {
  FakeMachine machine;
  // The Windows rows depend on this variable and the two files below. `LOCALAPPDATA` is left
  // unset, so the search has to fall through to the Program Files location.
  machine.env.set("ProgramFiles", "C:\\Program Files");
  machine.files.insert("C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe");
  machine.files.insert("C:\\Program Files\\Rancher Desktop\\Rancher Desktop.exe");
  const auto search = machine.search();
  using P = HostPlatform;
  using T = StartTarget;
  struct Case {
    T target;
    P platform;
    std::optional<LaunchCommand> expected;
  };
  const Case cases[] = {
      {T::colima, P::macos, LaunchCommand{"colima", {"start"}}},
      {T::colima, P::linux, LaunchCommand{"colima", {"start"}}},
      {T::colima, P::windows, std::nullopt},
      {T::colima, P::other, std::nullopt},
      {T::docker_desktop, P::macos, LaunchCommand{"open", {"-a", "Docker"}}},
      {T::docker_desktop, P::windows,
       LaunchCommand{"explorer.exe", {"C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe"}}},
      {T::docker_desktop, P::linux, std::nullopt},
      {T::orb_stack, P::macos, LaunchCommand{"open", {"-a", "OrbStack"}}},
      {T::orb_stack, P::windows, std::nullopt},
      {T::orb_stack, P::linux, std::nullopt},
      {T::rancher_desktop, P::macos, LaunchCommand{"open", {"-a", "Rancher Desktop"}}},
      {T::rancher_desktop, P::windows,
       LaunchCommand{"explorer.exe", {"C:\\Program Files\\Rancher Desktop\\Rancher Desktop.exe"}}},
      {T::rancher_desktop, P::linux, std::nullopt},
      {T::podman_machine, P::linux, LaunchCommand{"podman", {"machine", "start"}}},
      {T::podman_machine, P::windows, LaunchCommand{"podman", {"machine", "start"}}},
      {T::podman_machine, P::other, LaunchCommand{"podman", {"machine", "start"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_start_command(c.target, c.platform, search), c.expected)
        << start_target_text(c.target) << " on " << platform_text(c.platform);
}

// The machine gains files step by step. With none there is no command; a file under Program Files
// is then used; a file under the local folder, added last, takes precedence over it. The first
// local candidate is absent throughout, so the second has to be tried as well.
TEST(AppLaunchCommand, LocalAppDataComesFirst) {
  FakeMachine machine;
  machine.env.set("LOCALAPPDATA", "C:\\L");
  // The trailing backslash is deliberate: joining must not double it, and the result has to be
  // `C:\P\c\three.exe`.
  machine.env.set("ProgramFiles", "C:\\P\\");
  const std::vector<std::string> local{"a\\one.exe", "b\\two.exe"};
  EXPECT_EQ(app_launch_command(local, "c\\three.exe", machine.search()), std::nullopt);
  machine.files.insert("C:\\P\\c\\three.exe");
  EXPECT_EQ(app_launch_command(local, "c\\three.exe", machine.search()),
            (LaunchCommand{"explorer.exe", {"C:\\P\\c\\three.exe"}}));
  machine.files.insert("C:\\L\\b\\two.exe");
  EXPECT_EQ(app_launch_command(local, "c\\three.exe", machine.search()),
            (LaunchCommand{"explorer.exe", {"C:\\L\\b\\two.exe"}}));
  FakeMachine bare;
  // The file exists but neither variable is set, so there is no base folder to build the path from
  // and the result is empty.
  bare.files.insert("C:\\P\\c\\three.exe");
  EXPECT_EQ(app_launch_command(local, "c\\three.exe", bare.search()), std::nullopt);
}

// Uses the real file checks with a private environment. The three kinds of answer are a full path
// for a name found on PATH, the input unchanged, and an error text that names the missing program.
TEST(FindProgramOrFail, PathsNamesAndMisses) {
  const auto dir = fs::temp_directory_path() / ("zimbrel-find-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto tool = dir / "colima";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is changed to executable.
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  // The first PATH entry doesn't exist and has to be skipped. HOME points nowhere, so tools in the
  // developer's own home folder can't influence the result.
  platform::MapEnvironment env{{"PATH", "/nonexistent:" + dir.string()}, {"HOME", "/nonexistent"}};
  EngineSearch search = system_engine_search();
  search.env = &env;
  EXPECT_EQ(find_program_or_fail("colima", search), tool.string());
  // A name that already contains a path is handed back as it is, although the test creates no such
  // file.
  EXPECT_EQ(find_program_or_fail("/opt/x/winget", search), "/opt/x/winget");
  // `explorer.exe` and `open` come back as bare names even though the PATH folder holds neither.
  // These are the programs that the launch commands above start on Windows and macOS.
  EXPECT_EQ(find_program_or_fail("explorer.exe", search), "explorer.exe");
  EXPECT_EQ(find_program_or_fail("open", search), "open");
  const auto missing = find_program_or_fail("brew", search);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`brew` was not found on this machine");
  fs::remove_all(dir);
}

// The Rancher executable is present for all the calls, yet just the Windows one reports it. Linux
// and other platforms give an empty result whatever the machine contains.
TEST(HostTools, ByPlatform) {
  FakeMachine machine;
  machine.env.set("LOCALAPPDATA", "C:\\L");
  machine.files.insert("C:\\L\\Programs\\Rancher Desktop\\Rancher Desktop.exe");
  EXPECT_EQ(host_tools(HostPlatform::linux, machine.search()), HostTools{});
  EXPECT_EQ(host_tools(HostPlatform::other, machine.search()), HostTools{});
  const auto windows = host_tools(HostPlatform::windows, machine.search());
  EXPECT_TRUE(windows.rancher_desktop_installed);
  EXPECT_EQ(windows.brew, std::nullopt);
  EXPECT_FALSE(host_tools(HostPlatform::macos, machine.search()).rancher_desktop_installed);
}

// Builds a report for Podman from the three findings that decide the verdict. The version stays
// empty unless given, as a report without Compose would have none.
EngineReport report_with(bool cli, bool compose, bool daemon, std::optional<std::string> compose_version = {}) {
  EngineReport report;
  report.cli = cli;
  report.compose = compose;
  report.daemon = daemon;
  report.compose_version = std::move(compose_version);
  report.engine = EngineKind::podman;
  return report;
}

// The findings are judged in order: command line tool, Compose, daemon, version. The first one
// that fails chooses the sentence, so a report lacking both Compose and the daemon mentions
// Compose alone.
TEST(DescribeEngineReport, VerdictLines) {
  struct Case {
    EngineReport report;
    const char* text;
  };
  EngineReport none;
  // In the last two rows everything is present and the version decides: 2.10.0 is below the
  // minimum, while "dev" can't be compared as a number and passes as ready.
  const Case cases[] = {
      {none,
       "No container engine is installed. Zimbrel hands the finished deployment to Docker Compose, so one has to be on "
       "this machine."},
      {report_with(true, false, false), "Podman is installed, but `compose` is not."},
      {report_with(true, true, false), "Podman is installed, but the daemon is not answering."},
      {report_with(true, true, true, "2.10.0"), "Podman is installed, but too old."},
      {report_with(true, true, true, "dev"), "Podman is ready."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_engine_report(c.report), c.text);
}

// One remedy with each form of step pins down the text layout. Steps are indented by two spaces
// and commands by four, on a line of their own.
TEST(DescribeEngineReport, FirstRemedyOnlyWithEveryStepForm) {
  EngineReport report = report_with(true, true, false);
  report.engine = EngineKind::docker;
  report.remedies = {
      Remedy{"First",
             "Its body.",
             {OpenUrl{"Page", "https://example.org"}, CopyCommand{"Copy", "do it"},
              RunInstaller{"Ignored label", RemedyKind::WingetRancherDesktop},
              StartEngine{"Start OrbStack", StartTarget::orb_stack}, Note{"Mind this."}},
             true},
      Remedy{"Second", "Not shown.", {Note{"hidden"}}, false},
  };
  // The verdict and the remedy are separated by a blank line, the second remedy is absent, and the
  // text ends without a newline.
  EXPECT_EQ(describe_engine_report(report),
            "Docker is installed, but the daemon is not answering.\n\nFirst: Its body.\n  Page: https://example.org\n"
            "  Copy:\n    do it\n  Install:\n    winget install -e --id SUSE.RancherDesktop "
            "--accept-package-agreements --accept-source-agreements\n  Start OrbStack.\n  Mind this.");
}

// Covers colour codes, a title sequence that ends in the bell character, and a byte that can't
// occur in UTF-8, which becomes the replacement character U+FFFD, encoded as EF BF BD.
TEST(StripAnsi, RemovesEscapesKeepsText) {
  EXPECT_EQ(strip_ansi("\x1b[1;32mgreen\x1b[0m plain"), "green plain");
  // The literal is split on purpose: in one piece, the hex escape would go on to swallow the "a"
  // and "f" of "after", since both are hex digits.
  EXPECT_EQ(strip_ansi("\x1b]0;title\x07" "after"), "after");
  EXPECT_EQ(strip_ansi("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

// Folder helpers that work on plain strings, so Windows separators are handled alike on every
// host.
TEST(WindowsFolders, JoinAndFilter) {
  EXPECT_EQ(join_names_onto_base("C:\\P", {"a", "b\\c"}), (std::vector<std::string>{"C:\\P\\a", "C:\\P\\b\\c"}));
  EXPECT_EQ(rancher_bin_dirs({"C:\\R"}), std::vector<std::string>{"C:\\R\\resources\\resources\\win32\\bin"});
  // The second folder ends in a backslash and must still give a single separator before the file
  // name.
  EXPECT_EQ(exe_paths_in_dirs({"C:\\A", "C:\\B\\"}, "docker"),
            (std::vector<std::string>{"C:\\A\\docker.exe", "C:\\B\\docker.exe"}));
  FakeMachine machine;
  machine.files.insert("C:\\Two\\Rancher Desktop.exe");
  // Just the folder that holds `Rancher Desktop.exe` survives; the other is dropped without an
  // error.
  EXPECT_EQ(keep_dirs_with_rancher_exe({"C:\\One", "C:\\Two"}, machine.search()), std::vector<std::string>{"C:\\Two"});
}

}  // namespace
}  // namespace zimbrel::core
