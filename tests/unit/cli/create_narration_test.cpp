/*
 * Checks what hub creation prints to standard error, byte for byte, by feeding events to the
 * printers while the stream is captured as a terminal or as a pipe. The terminal form carries
 * escape codes for bold, dim, colour and line rewriting; the pipe form has the same words without
 * them. Browser opening is observed from outside the program: a script placed first on PATH
 * records the addresses it receives. Since the captured streams and PATH belong to the whole
 * process, guards restore them, and results are compared after a capture has finished.
 */
#include "cli/create_narration.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress_view.hpp"
#include "unit/cli/hostile_text.hpp"
#include "unit/platform/capture.hpp"

using namespace zimbrel::core;
using zimbrel::testing::CapturedStream;
using Kind = zimbrel::testing::CapturedStream::Kind;
namespace cli = zimbrel::cli;
namespace fs = std::filesystem;

namespace {

// All the events share one capture, so output that depends on the event before it, such as ending
// a waiting line, can be tested as a sequence.
std::string stderr_of(Kind kind, const std::vector<CreationEvent>& events, bool may_open = false) {
  CapturedStream err(STDERR_FILENO, kind);
  for (const auto& event : events) cli::print_create_progress(event, may_open);
  return err.finish();
}

CreationEvent waiting(double seconds) { return creation::Waiting{std::chrono::duration<double>(seconds), 4}; }

TEST(CreateNarration, EachEventOnATerminalAndOffOne) {
  struct Case {
    const char* name;
    CreationEvent event;
    std::string terminal;
    std::string plain;
  };
  // Each row gives the terminal text first and the piped text second. An empty note still prints
  // its indent and line end, while the finished event prints nothing in either form.
  const Case cases[] = {
      {"engine", creation::CheckingEngine{}, "  Checking Docker\u2026\n", "  Checking Docker\u2026\n"},
      {"profile", creation::BuildingProfile{}, "  Building the profile\u2026\n", "  Building the profile\u2026\n"},
      {"acceptance", creation::AwaitingAcceptance{"https://plenn.example/device", "WXYZ-1234", 900},
       "\n  Somebody with an account has to accept this hub:\n\n      \x1b[1mhttps://plenn.example/device\x1b[0m\n"
       "      code  \x1b[1mWXYZ-1234\x1b[0m\n\n",
       "\n  Somebody with an account has to accept this hub:\n\n      https://plenn.example/device\n"
       "      code  WXYZ-1234\n\n"},
      {"wrote", creation::Wrote{"configs/Caddyfile"}, "  \x1b[2mwrote configs/Caddyfile\x1b[0m\n",
       "  wrote configs/Caddyfile\n"},
      {"checkout", creation::CheckingOut{"pimsel", std::nullopt, "https://git.example/pimsel.git"},
       "  \x1b[2mchecking pimsel out\u2026\x1b[0m\n", "  checking pimsel out\u2026\n"},
      {"checkout at", creation::CheckingOut{"pimsel", "feature/x", "https://git.example/pimsel.git"},
       "  \x1b[2mchecking pimsel out at feature/x\u2026\x1b[0m\n", "  checking pimsel out at feature/x\u2026\n"},
      {"stack", creation::StartingStack{}, "  Starting the stack\u2026\n", "  Starting the stack\u2026\n"},
      {"note", creation::Note{"wendle describes itself"}, "  \x1b[2mwendle describes itself\x1b[0m\n",
       "  wendle describes itself\n"},
      {"empty note", creation::Note{""}, "  \x1b[2m\x1b[0m\n", "  \n"},
      {"finished", creation::Finished{"/srv/hubs/lab"}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_of(Kind::Terminal, {c.event}), c.terminal) << c.name;
    EXPECT_EQ(stderr_of(Kind::Pipe, {c.event}), c.plain) << c.name;
  }
}

TEST(CreateNarration, WaitingTextSplitsMinutesAndSeconds) {
  struct Case {
    double seconds;
    const char* left;
  };
  // Fractions are dropped, so 905.9 gives 15 minutes and 5 seconds, and minutes are not carried
  // into hours. Negative values and NaN count as zero. Huge values are capped: 16666666666666
  // minutes and 40 seconds is 10^15 seconds, far below the 1e30 passed in.
  const Case cases[] = {
      {905, "15m05s"}, {59, "0m59s"}, {60, "1m00s"}, {905.9, "15m05s"}, {0, "0m00s"}, {-3, "0m00s"}, {3600, "60m00s"},
      {std::numeric_limits<double>::quiet_NaN(), "0m00s"}, {1e30, "16666666666666m40s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::acceptance_wait_text(std::chrono::duration<double>(c.seconds)),
              std::string("Waiting for it to be accepted\u2026 ") + c.left + " left")
        << c.seconds;
  }
}

TEST(CreateNarration, WaitingLineIsRewrittenOnATerminalAndEndedBeforeAccepted) {
  const std::vector<CreationEvent> events{waiting(905), waiting(904), creation::Accepted{true}};
  // On a terminal each waiting line starts with a carriage return and an erase code and has no
  // line end, so the next one overwrites it. The accepted event must therefore print the line end
  // first, or its text would follow the countdown on the same row.
  EXPECT_EQ(stderr_of(Kind::Terminal, events),
            "\r\x1b[2K  \x1b[2mWaiting for it to be accepted\u2026 15m05s left\x1b[0m"
            "\r\x1b[2K  \x1b[2mWaiting for it to be accepted\u2026 15m04s left\x1b[0m"
            "\n  \x1b[32m\u2713\x1b[0m Accepted.\n");
  // In a pipe each waiting line ends itself, so an extra line end before the accepted line would
  // show up here as a blank line.
  EXPECT_EQ(stderr_of(Kind::Pipe, events),
            "  Waiting for it to be accepted\u2026 15m05s left\n"
            "  Waiting for it to be accepted\u2026 15m04s left\n"
            "  \u2713 Accepted.\n");
}

TEST(CreateNarration, TextsOfTheServerCarryNoControlCharacters) {
  const std::string shown = stderr_of(
      Kind::Pipe, {creation::AwaitingAcceptance{"https://plenn.example/\x1b]0;owned\x07", "AB\x1b[2JCD"}});
  // Escape sequences have to go as a whole, not just their first byte: the title sequence takes
  // its text "owned" with it, and the clear-screen code between AB and CD leaves ABCD.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_NE(shown.find("      https://plenn.example/\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("      code  ABCD\n"), std::string::npos) << shown;

  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    const std::string printed = stderr_of(
        Kind::Pipe, {creation::AwaitingAcceptance{"https://plenn.example/device?c=" + hostile.text, hostile.text}});
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(printed)) << hostile.name;
    // The start of the code must still be there, so a printer that dropped the whole text would
    // not pass.
    EXPECT_NE(printed.find("      code  a"), std::string::npos) << hostile.name << ": " << printed;
  }
}

TEST(MeshKeyOutcome, EachCombinationOfTheFlags) {
  const std::string not_granted =
      "  \x1b[33m!\x1b[0m A mesh key was asked for, but the coordination server did not grant one.\n";
  const std::string joining =
      "  \x1b[2mA mesh key was granted: the hub is joining the mesh, and the coordination server advertises its "
      "tailnet address once it has.\x1b[0m\n";
  const std::string expires =
      "  \x1b[33m!\x1b[0m A mesh key was granted. It is single-use and expires 15 minutes after it was issued "
      "\u2014 run `zimbrel up` before then, or `zimbrel authorize --mesh-key fresh` for a new one.\n";
  const std::string reports =
      "  \x1b[2mThe hub reports its own health to the coordination server while it runs.\x1b[0m\n";
  struct Case {
    bool asked, granted, reporter, joining;
    std::string printed;
  };
  // The columns are asked, granted, reporter and joining. A key that was granted without being
  // asked for prints nothing. Joining matters once a key was both asked for and granted, where it
  // chooses between the two messages. The reporter line is independent of the key and comes last.
  const Case cases[] = {
      {false, false, false, false, ""},
      {false, true, false, true, ""},
      {true, false, false, true, not_granted},
      {true, true, false, true, joining},
      {true, true, false, false, expires},
      {true, false, true, false, not_granted + reports},
      {false, false, true, false, reports},
  };
  for (const auto& c : cases) {
    CapturedStream err(STDERR_FILENO, Kind::Terminal);
    cli::print_mesh_key_outcome(c.asked, c.granted, c.reporter, c.joining);
    EXPECT_EQ(err.finish(), c.printed) << c.asked << c.granted << c.reporter << c.joining;
  }
  CapturedStream plain(STDERR_FILENO, Kind::Pipe);
  cli::print_mesh_key_outcome(true, true, true, true);
  EXPECT_EQ(plain.finish(),
            "  A mesh key was granted: the hub is joining the mesh, and the coordination server advertises its tailnet "
            "address once it has.\n  The hub reports its own health to the coordination server while it runs.\n");
}

// An xdg-open on PATH that appends each address it is given to a record, for the guard's lifetime.
class StandInOpener {
 public:
  StandInOpener() {
    // mkdtemp writes the unique name over the X characters, so it needs a string it can modify and
    // the folder is taken from that string afterwards.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-narration-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    {
      // The inner scope closes the script before it can be run; Linux refuses to execute a file
      // that is still open for writing.
      std::ofstream opener(folder_ / "xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
    }
    ::chmod((folder_ / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~StandInOpener() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(folder_);
  }
  fs::path record() const { return folder_ / "opened"; }

  // What was opened, once `last` has been; the opener is not waited for by the program.
  std::string opened_through(const std::string& last) const {
    std::string seen;
    // Polls for at most 500 rounds of 10 ms, about five seconds, and then returns whatever is
    // there, so a missing call ends in a failed comparison instead of a hang. Looking for the line
    // end as well keeps a half-written address from counting as complete.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(record());
      std::stringstream text;
      text << in.rdbuf();
      seen = text.str();
      if (seen.find(last + "\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

 private:
  fs::path folder_;
  std::string saved_path_;
};

TEST(CreateNarration, OpensTheAddressOnlyWhenAllowed) {
  StandInOpener opener;
  const std::string kept = "https://plenn.example/device?user_code=KEPT";
  const std::string opened = "https://plenn.example/device?user_code=OPEN";
  auto printed = stderr_of(Kind::Pipe, {creation::AwaitingAcceptance{kept, "KEPT"}});
  EXPECT_NE(printed.find(kept), std::string::npos);
  // The allowed address comes second and is the one waited for. Comparing the whole record with it
  // then also shows that the first address, printed without permission, was not passed to the
  // opener.
  stderr_of(Kind::Pipe, {creation::AwaitingAcceptance{opened, "OPEN"}}, true);
  EXPECT_EQ(opener.opened_through(opened), opened + "\n");
}

TEST(CreateNarration, AnAddressThatIsNotWebIsShownNotOpened) {
  StandInOpener opener;
  auto printed = stderr_of(Kind::Pipe, {creation::AwaitingAcceptance{"file:///etc/passwd", "CODE"}}, true);
  EXPECT_NE(printed.find("  ! not opened in a browser, as it is not a web address: file:///etc/passwd\n"),
            std::string::npos)
      << printed;
  // The script creates the record with its first append, so an absent file stands for no call at
  // all.
  EXPECT_FALSE(fs::exists(opener.record()));
}

TEST(CreationPrinters, HubCreateKeepsTheAcceptedFlagAndPrintsLikeTheOthers) {
  std::optional<bool> granted;
  // The printer writes into the optional given here. It is sampled after an unrelated event to
  // show that acceptance, and not just any event, fills it.
  auto hub_printer = cli::print_hub_create_event(granted, false);
  ProgressCallback<CreationEvent> hub_callback = hub_printer;
  auto other_printer = cli::print_creation_event(false);
  ProgressCallback<CreationEvent> other_callback = other_printer;

  CapturedStream err(STDERR_FILENO, Kind::Pipe);
  hub_callback(creation::Wrote{"docker-compose.yaml"});
  const bool before = granted.has_value();
  hub_callback(creation::Accepted{true});
  // The flag is false here, yet the expected line is the same as for true: its value reaches the
  // caller through the optional and not through the text.
  other_callback(creation::Accepted{false});
  other_callback(creation::Finished{});
  const std::string printed = err.finish();

  EXPECT_FALSE(before);
  EXPECT_EQ(granted, std::optional<bool>(true));
  EXPECT_EQ(printed, "  wrote docker-compose.yaml\n  \u2713 Accepted.\n  \u2713 Accepted.\n");
}

TEST(CreationPrinters, BrowserOnlyOnTerminalsAndWithoutNoOpen) {
  struct Case {
    Kind input;
    Kind error;
    bool no_open;
    bool may_open;
  };
  // Standard input and standard error must both be terminals, and the no-open flag overrides even
  // that.
  const Case cases[] = {
      {Kind::Terminal, Kind::Terminal, false, true},
      {Kind::Terminal, Kind::Terminal, true, false},
      {Kind::Pipe, Kind::Terminal, false, false},
      {Kind::Terminal, Kind::Pipe, false, false},
  };
  for (const auto& c : cases) {
    bool may_open = false;
    {
      zimbrel::testing::RedirectedInput in(c.input);
      CapturedStream err(STDERR_FILENO, c.error);
      // The answer depends on the streams as they are at the moment of the call, so it is taken
      // inside the scope and compared once both are restored.
      may_open = cli::browser_may_open(c.no_open);
      err.finish();
    }
    EXPECT_EQ(may_open, c.may_open) << (c.input == Kind::Terminal) << (c.error == Kind::Terminal) << c.no_open;
  }
}

}  // namespace
