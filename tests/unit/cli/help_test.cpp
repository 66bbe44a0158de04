/*
 * Pins down the help texts, the banner above them, the rules for colour, and the exit codes and
 * streams of the built program. The earlier tests call parse, build_banner and colour_wanted
 * inside the test process and compare text; the later ones start the real binary through a shell
 * with run_binary. expected_top_help puts the banner, the command list, the options and the
 * closing words together, so a new, moved or reworded command needs the same change in
 * expected_command_list. Help that was asked for goes to standard output with exit code 0, a
 * command line that cannot run as given ends with 2, and a command that fails while running ends
 * with 1.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

#include "parse_support.hpp"
#include "platform/environment.hpp"
#include "support/map_environment.hpp"
#include "support/test_paths.hpp"
#include "unit/cli/hostile_text.hpp"

namespace zimbrel::cli {
namespace {

using testing::parse;

// The list of commands as the top help must show it, with the rule for its rows.
std::string expected_command_list() {
  struct Group {
    std::string heading;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  const std::vector<Group> groups = {
      {"Create a deployment:",
       {{"hub create", "A hub: tarrow, pimsel, wendle and the rest behind a gateway"},
        {"hub templates", "List the kinds of hub `hub create --template` makes"},
        {"engine create", "A plugin engine: one container running an org's plugins"},
        {"coord create", "A coordination server: what the other two authorize against"}}},
      {"Run it (any deployment):",
       {{"up", "Start it"},
        {"wait", "Block until a hub answers on every endpoint a client opens"},
        {"stop", "Stop its containers, keeping them"},
        {"restart", "Restart its containers, or one service's"},
        {"down", "Stop and remove its containers and networks; data is kept"},
        {"pull", "Download newer images without restarting anything"},
        {"status", "Show what it is and what is running"},
        {"ps", "List its containers"},
        {"logs", "Show its logs (-f to follow)"},
        {"list", "List the deployments this machine knows about"}}},
      {"Change a hub:",
       {{"hub services", "List, add or remove its services"},
        {"authorize", "Authorize it again: new addresses, or a mesh key"},
        {"update", "Update the services whose images changed upstream"},
        {"rollback", "Return to the images it ran before the last update"},
        {"freeze", "Have `update` leave it on the builds it runs"},
        {"unfreeze", "Let `update` move it again"},
        {"open", "Open it in a browser"},
        {"superuser", "Create an admin account in one service"},
        {"checkout", "List or switch the branches of a dev hub's source checkouts"},
        {"compose", "Show, validate, edit or reset its compose file"},
        {"config", "Show or set what a service is configured with beyond defaults"},
        {"job", "List or run the jobs a service offers beside its start"},
        {"inspect", "Show what a service's image says of itself"},
        {"hub regenerate", "Rewrite its generated files from its profile"},
        {"check", "Check that every service answers on every advertised address"}}},
      {"Change an engine:",
       {{"engine attach", "Join a hub's network, so its plugins reach the hub in Docker"},
        {"engine detach", "Leave the hub's network"}}},
      {"Back up a hub:",
       {{"backup", "Back up its database and object storage into a folder"}, {"restore", "Restore a backup into it"}}},
      {"Troubleshoot:",
       {{"doctor", "Check whether Docker is ready, and optionally fix it"},
        {"report", "Write a bug report for one service, secrets removed"}}},
      {"Remove (least to most):",
       {{"forget", "Remove it from `list`; nothing on disk is touched"},
        {"purge", "Delete its data, keeping the deployment"},
        {"destroy", "Delete it completely: containers, data, folder, list entry"}}},
      {"Zimbrel itself:", {{"self install", "Put zimbrel on your PATH"}}},
  };
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The blank line goes between groups only. The one after the last group comes from
    // expected_top_help, so adding it here as well would double it.
    if (i != 0) out += "\n";
    out += groups[i].heading + "\n";
    // The words are padded to 17 columns after an indent of two, so the descriptions line up. The
    // longest, "hub regenerate", has 14 letters and keeps three spaces; a command of 17 letters or
    // more would run into its description.
    for (const auto& [words, text] : groups[i].rows) out += fmt::format("  {:<17}{}\n", words, text);
  }
  return out;
}

const std::string kClosing =
    "<target> is a path or a name from `zimbrel list`. Left out, it is the\n"
    "deployment in the current directory. Every command that takes one also takes\n"
    "it as --in <target>. The \"hub\" groups above work on hubs only, and say so when\n"
    "given anything else.\n"
    "\n"
    "  zimbrel hub create ~/MyHub\n"
    "  zimbrel hub services add coffrel --in MyHub\n"
    "  zimbrel up MyHub\n"
    "  zimbrel status --json | jq .\n";

// Only the options block differs between the short and the long help, so it is the one part passed
// in. The banner's folder is fixed text, which ties this to a parse that starts in
// /work/somewhere.
std::string expected_top_help(const std::string& options) {
  return "▀▜▛▀▀▀▀▀▀▀   Zimbrel v0.20.0\n"
         " ▐▌     │    Build and deploy your Molvane server\n"
         " ▐▌    ▐█▌   /work/somewhere\n"
         "▗▟▙▖\n\n"
         "Usage: zimbrel [OPTIONS] <COMMAND>\n\n" +
         expected_command_list() + "\nOptions:\n" + options + "\n\n" + kClosing;
}

TEST(TopHelp, ShortFormOnStdoutForDashHAndOnStderrWithExitTwoWhenAlone) {
  const std::string short_options =
      "      --json     Emit the answer as JSON on stdout, with no narration mixed into it\n"
      "  -h, --help     Print help (see more with '--help')\n"
      "  -V, --version  Print version";
  auto dash_h = parse({"-h"});
  EXPECT_EQ(dash_h.code, 0);
  EXPECT_TRUE(dash_h.to_stdout);
  EXPECT_EQ(dash_h.text, expected_top_help(short_options));

  // Without arguments the same text appears, but as an error: standard error and exit code 2, so a
  // script that forgot its command does not read the help as an answer.
  auto alone = parse({});
  EXPECT_EQ(alone.code, 2);
  EXPECT_FALSE(alone.to_stdout);
  EXPECT_EQ(alone.text, dash_h.text);
}

TEST(TopHelp, LongFormShowsTheLongHelpOfJson) {
  const std::string long_options =
      "      --json\n"
      "          Emit the answer as JSON on stdout, with no narration mixed into it.\n"
      "\n"
      "          Global, but only the reporting commands have a document to emit — `status`, `list`, `ps`, `wait`, "
      "`doctor`, `check`, `update --check`, `rollback`, `hub services list`, `hub templates`, `job list`, `inspect` "
      "and `hub create`, which says where the hub is and how to reach it.\n"
      "\n"
      "  -h, --help\n"
      "          Print help (see a summary with '-h')\n"
      "\n"
      "  -V, --version\n"
      "          Print version";
  auto out = parse({"--help"});
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.to_stdout);
  EXPECT_EQ(out.text, expected_top_help(long_options));
}

TEST(TopHelp, BannerKeepsItsEscapeCodesAsBuilt) {
  auto out = parse({"-h"});
  // Other tests compare `text`, which has no escape codes; `raw` still has them. The match runs up
  // to the usage line, so it covers the whole banner and nothing of the help below.
  EXPECT_TRUE(out.raw.starts_with(
      "\x1b[36m▀▜▛▀▀▀▀▀▀▀\x1b[0m   \x1b[1mZimbrel\x1b[0m v0.20.0\n"
      "\x1b[36m ▐▌     │ \x1b[0m   \x1b[2mBuild and deploy your Molvane server\x1b[0m\n"
      "\x1b[36m ▐▌    ▐█▌\x1b[0m   \x1b[2m/work/somewhere\x1b[0m\n"
      "\x1b[36m▗▟▙▖\x1b[0m\n\nUsage:"));
}

TEST(TopHelp, HidesHubReportAndTheHiddenAliases) {
  auto top = parse({"--help"});
  // "gateway" is searched for as the start of a row, because the plain word also stands in the
  // description of `hub create` and would be found there.
  for (std::string_view hidden : {"hub-report", "\n  gateway", "restore-backup"}) {
    EXPECT_EQ(top.text.find(hidden), std::string::npos) << hidden;
  }
  auto compose = parse({"compose", "--help"});
  EXPECT_EQ(compose.text.find("restore-backup"), std::string::npos);
  // Looking for the visible name as well shows that the help was really printed; the absence of
  // the hidden one would also hold for an empty text.
  EXPECT_NE(compose.text.find("  undo      Put back the file as it was before the last edit or reset"),
            std::string::npos);
  auto show = parse({"compose", "show", "--help"});
  EXPECT_EQ(show.text.find("--backup"), std::string::npos);
  EXPECT_NE(show.text.find("--previous"), std::string::npos);
  auto authorize = parse({"authorize", "-h"});
  EXPECT_EQ(authorize.text.find("request-auth-key"), std::string::npos);
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process can get the same name, so TearDown has to empty the place before the next one
    // starts.
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("zimbrel-banner-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Takes a path relative to root_ and creates the folders above it. The content is a mere filler
  // and not valid YAML, so the kind of a deployment has to be told from which files exist.
  void touch(const std::filesystem::path& rel) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  std::filesystem::path root_;
};

// The third banner line without its logo and codes.
std::string location_line(const StartPlace& place) {
  auto banner = build_banner(place);
  // The inner find gives the end of the first line and the outer one the end of the second; one
  // past that is where the third line starts.
  auto start = banner.find('\n', banner.find('\n') + 1) + 1;
  auto line = banner.substr(start, banner.find('\n', start) - start);
  auto text = strip_escapes(line);
  const std::string logo = " ▐▌    ▐█▌   ";
  EXPECT_TRUE(text.starts_with(logo));
  // size() counts bytes, and each block character takes three in UTF-8, so the cut is measured on
  // the logo string and not by columns. The check above does not stop the function, and a line
  // shorter than the logo would make substr throw.
  return text.substr(logo.size());
}

TEST_F(Folder, BannerNamesTheFolderAndTheKindOfDeploymentInIt) {
  touch("hubdir/hub_config.yaml");
  // This folder holds the files of a hub and of an engine, and the expected answer is "hub": the
  // hub's profile decides when both are there.
  touch("hubdir/configs/deployer.yaml");
  touch("engine/configs/deployer.yaml");
  touch("compose-only/docker-compose.yaml");
  touch("coord/configs/ostel.yaml");
  // A folder that merely bears the name of the settings file. It must not count, so the banner
  // shows no kind for it.
  std::filesystem::create_directories(root_ / "fake/configs/ostel.yaml");
  std::filesystem::create_directories(root_ / "plain/deeper");
  struct Case {
    std::filesystem::path current;
    std::optional<std::filesystem::path> home;
    std::string line;
  };
  // The home folder is shortened to "~" by whole path parts: with home at plain, plain/deeper
  // becomes "~/deeper", while a home called pla leaves plain at its full path although the letters
  // match. A trailing slash on the home makes no difference, and without a home the full path is
  // shown.
  const std::vector<Case> cases = {
      {root_ / "plain", root_ / "plain", "~"},
      {root_ / "plain", root_ / "plain/", "~"},
      {root_ / "plain/deeper", root_ / "plain", "~/deeper"},
      {root_ / "plain", root_, "~/plain"},
      {root_ / "plain", root_ / "pla", (root_ / "plain").string()},
      {root_ / "plain", std::nullopt, (root_ / "plain").string()},
      {root_ / "hubdir", root_, "~/hubdir · hub"},
      {root_ / "engine", root_, "~/engine · plugin engine"},
      {root_ / "compose-only", std::nullopt, (root_ / "compose-only").string() + " · plugin engine"},
      {root_ / "coord", root_, "~/coord · coordination server"},
      {root_ / "fake", root_, "~/fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.string());
    EXPECT_EQ(location_line(StartPlace{c.current, c.home}), c.line);
  }
}

TEST(Banner, UnreadableCurrentFolderLeavesTheDimCodesAlone) {
  auto banner = build_banner(StartPlace{std::nullopt, std::filesystem::path("/home/ada")});
  // With no folder to name, the dim code and its reset stand next to each other with nothing
  // between them, and the line keeps its place so that the logo stays whole.
  EXPECT_NE(banner.find("\x1b[36m ▐▌    ▐█▌\x1b[0m   \x1b[2m\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(banner.ends_with("\x1b[36m▗▟▙▖\x1b[0m"));
}

// The current folder's name reaches the banner as text: whether the help keeps its colours (a
// terminal) or has them stripped, nothing of the name can act on the terminal.
TEST(Banner, AFolderNameCannotDriveTheTerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    SCOPED_TRACE(hostile.name);
    const std::string banner =
        build_banner(StartPlace{std::filesystem::path("/srv/" + hostile.text), std::filesystem::path("/home/ada")});
    // Once the program's own codes are gone, an escape that remains must have come from the
    // folder's name.
    std::string own_codes_out = zimbrel::testing::without_own_colours(banner);
    for (auto at = own_codes_out.find("\x1b[36m"); at != std::string::npos; at = own_codes_out.find("\x1b[36m", at)) {
      // Cyan is used by the banner but is not in the helper's list, so it is taken out here; the
      // code is five bytes long. The next search starts at the same position, because the text has
      // moved up.
      own_codes_out.erase(at, 5);
    }
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(own_codes_out));
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(strip_escapes(banner)));
    // The banner has four lines and no line feed at its end, which makes three. The hostile text
    // with a forged line would raise the count if its line feed got through.
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3) << "the name adds no line";
    // Each hostile text begins with a harmless "a", so this shows that the name is still displayed
    // and was not dropped as a whole.
    EXPECT_NE(banner.find("\x1b[2m/srv/a"), std::string::npos) << banner;
  }
}

TEST(CommandHelp, GroupsWithoutTheirSubcommandPrintTheirHelpAsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string about;
    std::vector<std::string> subcommands;
  };
  const std::vector<Case> cases = {
      {{"hub"}, "Create a hub, change its services, or regenerate its files",
       {"create", "templates", "services", "regenerate"}},
      {{"engine"}, "Create a plugin engine, or attach one to a hub's network", {"create", "attach", "detach"}},
      {{"coord"}, "Create a coordination server", {"create"}},
      {{"compose"}, "Show, validate, edit or reset a hub's compose file",
       {"show", "validate", "edit", "reset", "undo"}},
      {{"config"}, "Show or change what was set for a hub's services beyond what is generated",
       {"show", "set", "unset"}},
      {{"job"}, "List or run the jobs a service's image offers beside its start", {"list", "run"}},
      {{"self"}, "Manage zimbrel itself: `self install` puts it on your PATH", {"install"}},
      {{"hub", "services"}, "List a hub's services, add some, or take some out", {"list", "add", "remove", "apply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    auto out = parse(c.args);
    EXPECT_EQ(out.code, 2);
    EXPECT_FALSE(out.to_stdout);
    std::string path = "zimbrel";
    // Nested groups are spelled out in full: {"hub", "services"} has to give "Usage: zimbrel hub
    // services [OPTIONS] <COMMAND>".
    for (const auto& a : c.args) path += " " + a;
    EXPECT_TRUE(out.text.starts_with(c.about + "\n\nUsage: " + path + " [OPTIONS] <COMMAND>\n\nCommands:\n"))
        << out.text;
    std::size_t at = 0;
    for (const auto& sub : c.subcommands) {
      // Each search starts where the last hit was, so the subcommands must appear in the listed
      // order. The line feed and indent in front keep a word inside a description from matching.
      // After a miss the position is npos, and the subcommands that follow are reported as missing
      // too.
      auto found = out.text.find("\n  " + sub + " ", at);
      EXPECT_NE(found, std::string::npos) << sub;
      at = found;
    }
    // Asking for the same help with -h must change only the stream and the exit code, not the
    // text.
    auto help = parse([&] { auto a = c.args; a.push_back("-h"); return a; }());
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.to_stdout);
    EXPECT_EQ(help.text, out.text);
  }
}

TEST(CommandHelp, ShortAndLongHelpOfACommand) {
  auto up = parse({"up", "-h"});
  EXPECT_EQ(up.text,
            "Start a deployment\n\n"
            "Usage: zimbrel up [OPTIONS] [TARGET]\n\n"
            "Arguments:\n"
            "  [TARGET]  The deployment: a path, or a name from `zimbrel list`. Defaults to here\n\n"
            "Options:\n"
            "      --in <TARGET>  The deployment, as a flag: every command takes it this way\n"
            "      --json         Emit the answer as JSON on stdout, with no narration mixed into it\n"
            "  -h, --help         Print help (see more with '--help')\n");

  auto edit = parse({"compose", "edit", "--help"});
  EXPECT_TRUE(edit.text.starts_with("Open the file in $EDITOR, then check what you saved.\n\nThe previous version is "
                                    "kept as docker-compose.yaml.bak.\n\nUsage: zimbrel compose edit"));

  auto create = parse({"hub", "create", "--help"});
  EXPECT_NE(create.text.find("      --reach <REACH>\n          How far the hub should reach: local-only · "
                             "this-network · public.\n\n          Ignored when `--host` is given"),
            std::string::npos);
  auto create_short = parse({"hub", "create", "-h"});
  // Two spaces are enough to find the row; the real padding depends on the longest option and may
  // be wider.
  auto reach = create_short.text.find("      --reach <REACH>  ");
  ASSERT_NE(reach, std::string::npos);
  auto reach_end = create_short.text.find('\n', reach);
  // Cutting out the single row and checking how it ends proves two things: the short form leaves
  // out the second paragraph about `--host`, and it drops the full stop that the long form has.
  EXPECT_TRUE(create_short.text.substr(reach, reach_end - reach)
                  .ends_with("  How far the hub should reach: local-only · this-network · public"));
  EXPECT_NE(create_short.text.find("  -y, --yes"), std::string::npos);
  for (std::string_view d : {"[default: local]", "[default: 2754]", "[default: 2755]", "[default: admin]",
                             "[default: coordination]", "[default: volumes]", "[default: demo]", "[default: 1]"}) {
    EXPECT_NE(create_short.text.find(d), std::string::npos) << d;
  }
}

// The command is missing from the top help but still explains itself when named.
TEST(CommandHelp, HubReportHasItsOwnHelpWithItsDefaults) {
  auto out = parse({"hub-report", "--help"});
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.to_stdout);
  EXPECT_TRUE(out.text.starts_with("Report this hub's health to its coordination server, forever. What the stack's "
                                   "`reporter` container runs; not for people\n\nUsage: zimbrel hub-report "
                                   "[OPTIONS]\n"));
  for (std::string_view line :
       {"      --seed <SEED>\n          Holds `hub_credentials.json` and `hub_config.yaml`\n\n          [default: /seed]",
        "      --state <STATE>\n          Where the rotating refresh token is kept\n\n          [default: /state]",
        "      --gateway <GATEWAY>\n          The gateway, as the stack's own network names it\n\n          [default: "
        "http://gateway]",
        "      --tailscale-socket <TAILSCALE_SOCKET>\n          The tailscale sidecar's LocalAPI socket. Absent on a "
        "hub without a mesh\n\n          [default: /var/run/tailscale/tailscaled.sock]"}) {
    EXPECT_NE(out.text.find(line), std::string::npos) << line;
  }
}

TEST(Colour, StreamsTakeEscapeCodesByTerminalAndEnvironment) {
  struct Case {
    bool terminal;
    platform::MapEnvironment env;
    bool wanted;
  };
  // CLICOLOR_FORCE wins over the rest: with the value 1 it brings colour to a pipe even when
  // NO_COLOR is set, and with 0 it forces nothing. NO_COLOR counts only when it has a value, so an
  // empty one leaves a terminal in colour.
  const std::vector<Case> cases = {
      {true, {}, true},
      {false, {}, false},
      {true, {{"NO_COLOR", "1"}}, false},
      {true, {{"NO_COLOR", ""}}, true},
      {true, {{"CLICOLOR", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(colour_wanted(c.terminal, c.env), c.wanted);
  // Covers a code with two parameters, "1;31", and shows that the multi-byte characters of the
  // logo come through whole.
  EXPECT_EQ(strip_escapes("\x1b[36m▗▟▙▖\x1b[0m a \x1b[1;31mb\x1b[0m"), "▗▟▙▖ a b");
}

struct Run {
  int code;
  std::string out;
};

// Runs the built program through the shell, in `folder`, with both streams captured together.
Run run_binary(const std::string& folder, const std::string& env, const std::string& args,
               const std::string& streams = "2>&1") {
  // The folder and the program are quoted, so spaces in them do no harm, but a single quote in a
  // path would break the command. `env` and `args` go in bare so that the shell splits them into
  // words, and callers must quote the paths they put there. If the cd fails, the program is not
  // started.
  std::string command = fmt::format("cd '{}' && env {} '{}' {} {}", folder, env, ZIMBREL_BINARY, args, streams);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // The pipe has been read to its end by now; closing it sooner could cut off a program that is
  // still writing. The code is -1 when the shell itself did not exit normally.
  int status = ::pclose(pipe);
  return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(Folder, TheProgramDropsEscapeCodesOffATerminalUnlessForced) {
  touch("hub/hub_config.yaml");
  const auto folder = (root_ / "hub").string();
  // The output goes to a pipe and not a terminal, so no colour is expected. Removing both
  // variables keeps the settings of whoever runs the tests from changing that.
  auto plain = run_binary(folder, fmt::format("-u NO_COLOR -u CLICOLOR_FORCE HOME='{}'", root_.string()), "");
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.out.find(" ▐▌    ▐█▌   ~/hub · hub\n"), std::string::npos);

  // NO_COLOR need not be removed here, since the forcing variable outranks it.
  auto forced = run_binary(folder, fmt::format("HOME='{}' CLICOLOR_FORCE=1", root_.string()), "-h");
  EXPECT_EQ(forced.code, 0);
  EXPECT_NE(forced.out.find("\x1b[2m~/hub · hub\x1b[0m"), std::string::npos);

  // -V belongs to the program itself, so after a subcommand it is refused as a wrong argument,
  // with the label in bold red.
  auto error = run_binary(folder, "CLICOLOR_FORCE=1", "status -V");
  EXPECT_EQ(error.code, 2);
  EXPECT_TRUE(error.out.starts_with("\x1b[1;31merror:\x1b[0m unexpected argument '-V' found\n")) << error.out;
}

}  // namespace
}  // namespace zimbrel::cli

namespace zimbrel::cli {
namespace {

// Reopening the unnamed namespace in the same source file continues the earlier one, so Folder and
// run_binary can be used here.
TEST_F(Folder, HubTemplatesCommandPrintsJsonOnStdoutAndTheListingOnStderr) {
  auto json = run_binary(root_.string(), "", "hub templates --json", "2>/dev/null");
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": \"default\",\n    \"name\": \"Default\","));
  EXPECT_TRUE(json.out.ends_with("\n]\n"));
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is thrown away. Swapped, both would be lost and the captured text would be
  // empty.
  auto text = run_binary(root_.string(), "", "hub templates", "2>&1 >/dev/null");
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.out.starts_with("\n  default  (default)\n")) << text.out;
  // A failing command's error reaches standard error and exits with 1.
  const std::string seed = (root_ / "no-seed").string();
  auto failed = run_binary(root_.string(), "", "hub-report --seed '" + seed + "'");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "  ✗ no hub_credentials.json in " + seed + " — has this hub been authorized?\n");
}

}  // namespace
}  // namespace zimbrel::cli

namespace zimbrel::cli {
namespace {

TEST_F(Folder, BuiltEngineCommandsReachTheirHandlers) {
  std::filesystem::create_directories(root_ / "empty");
  // Home and data folder both point into the test's own folder, so the result does not hang on
  // what the person running the tests has set up.
  const auto env = fmt::format("ZIMBREL_DATA_DIR='{}' HOME='{}'", (root_ / "data").string(), root_.string());
  for (std::string_view command : {"up", "stop", "pull", "down", "restart", "ps", "logs"}) {
    auto run = run_binary((root_ / "empty").string(), env, std::string(command));
    // Code 1 and not 2 is the point: the command line was accepted, and the refusal came from the
    // command itself when it found no deployment in the empty folder.
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_TRUE(run.out.starts_with("  ✗ this directory holds no deployment.")) << command << ": " << run.out;
  }
}

}  // namespace
}  // namespace zimbrel::cli
