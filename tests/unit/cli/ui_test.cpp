/*
 * Checks, byte for byte, what the command line printers write to standard error and standard
 * output. The printing cases swap the stream for a captured terminal or pipe, run a printer and
 * compare the text read back, because colours, line rewriting and the treatment of a bare value
 * depend on which of the two it is. Colours the program paints itself must reach a terminal, while
 * escape sequences inside a text from outside must not. The JSON cases expect control characters
 * as escapes instead, so that parsing the output gives back the same value.
 */
#include "cli/ui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/status_cmd.hpp"
#include "core/bringup/gateway_check.hpp"
#include "core/engine/containers.hpp"
#include "core/update/hub_check.hpp"
#include "records/json_output.hpp"
#include "records/service_list.hpp"
#include "unit/cli/hostile_text.hpp"
#include "unit/platform/capture.hpp"

using zimbrel::testing::CapturedStream;
using zimbrel::testing::RedirectedInput;
using Kind = zimbrel::testing::CapturedStream::Kind;
namespace cli = zimbrel::cli;
namespace core = zimbrel::core;
namespace records = zimbrel::records;
using zimbrel::cli::TargetRecord;

namespace {

// The capture has to stand before body runs, because paint and the printers choose their form by
// the stream they find when called. Only the printed text is returned; a value worked out in the
// body leaves through a captured reference.
template <class F>
std::string stderr_of(Kind kind, F&& body) {
  CapturedStream capture(STDERR_FILENO, kind);
  body();
  return capture.finish();
}

TEST(Paint, WrapsOnlyOnATerminal) {
  EXPECT_EQ(stderr_of(Kind::Terminal, [] { cli::print_line(cli::paint("33", "!")); }), "\x1b[33m!\x1b[0m\n");
  std::string painted;
  // Keeping the value of paint shows that off a terminal paint itself returns the bare text. The
  // printed line alone could not tell that from print_line dropping the codes.
  EXPECT_EQ(stderr_of(Kind::Pipe, [&] { cli::print_line(painted = cli::paint("33", "!")); }), "!\n");
  EXPECT_EQ(painted, "!");
}

TEST(Paint, NoColourAsksForNoneEvenOnATerminal) {
  const char* before = std::getenv("NO_COLOR");
  // Copied, because the pointer from getenv may no longer hold once setenv or unsetenv changes the
  // variable.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<std::string> no_color;
    std::string painted;
  };
  const Case cases[] = {
      {"1", "!"},
      {"", "\x1b[33m!\x1b[0m"},  // set but empty asks for nothing
      {std::nullopt, "\x1b[33m!\x1b[0m"},
  };
  for (const auto& c : cases) {
    if (c.no_color) ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    else ::unsetenv("NO_COLOR");
    std::string painted;
    // paint has to run inside the capture, where it finds a terminal. terminal_text then gives the
    // final escape sequences, which is the form the table expects.
    const std::string line = stderr_of(Kind::Terminal, [&] {
      painted = cli::terminal_text(cli::paint("33", "!"));
      cli::print_ok_line("done");
    });
    EXPECT_EQ(painted, c.painted) << c.no_color.value_or("(unset)");
    // Both sides say whether colour is off. With NO_COLOR=1 the painted text is a bare "!", so the
    // ok line must hold no escape byte; with the variable empty or unset it must hold one.
    EXPECT_EQ(line.find('\x1b') == std::string::npos, c.painted == "!") << line;
  }
  // A failed EXPECT does not leave the test, so this is reached after a mismatch too, and later
  // tests find the variable as it was.
  if (kept) ::setenv("NO_COLOR", kept->c_str(), 1);
  else ::unsetenv("NO_COLOR");
}

// Only the mark carries the colour: the reset comes before the text. Off a terminal the mark
// stays, as it alone tells the outcome.
TEST(StatusLines, MarkPaintedTextPlain) {
  struct Case {
    void (*print)(std::string_view);
    const char* on_terminal;
    const char* off_terminal;
  };
  const Case cases[] = {
      {cli::print_ok_line, "  \x1b[32m\u2713\x1b[0m done\n", "  \u2713 done\n"},
      {cli::print_fail_line, "  \x1b[31m\u2717\x1b[0m done\n", "  \u2717 done\n"},
      {cli::print_warn_line, "  \x1b[33m!\x1b[0m done\n", "  ! done\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_of(Kind::Terminal, [&] { c.print("done"); }), c.on_terminal);
    EXPECT_EQ(stderr_of(Kind::Pipe, [&] { c.print("done"); }), c.off_terminal);
  }
}

// Every printer with a text from outside: in a status line, inside a painted heading, as a
// progress line, in both columns of a table.
TEST(Printers, OutsideTextNeverDrivesTheTerminalWhileOwnColoursPaint) {
  struct Printer {
    const char* name;
    std::function<void(const std::string&)> print;
    std::string_view own_colour;  // what the printer paints, on a terminal
    // Line ends expected in the output, 2 for the table because it has two rows.
    std::size_t lines;
  };
  const Printer printers[] = {
      {"ok line", [](const std::string& t) { cli::print_ok_line("Backup written to " + t); }, "\x1b[32m", 1},
      {"fail line", [](const std::string& t) { cli::print_fail_line(t + ": exited with 1"); }, "\x1b[31m", 1},
      {"warn line", [](const std::string& t) { cli::print_warn_line("skipped \u2014 " + t); }, "\x1b[33m", 1},
      {"heading", [](const std::string& t) { cli::print_line("  Starting " + cli::paint(cli::kBold, t) + "\u2026"); },
       "\x1b[1m", 1},
      {"progress line",
       [](const std::string& t) {
         cli::print_progress_line(cli::paint(cli::kDim, t));
         // On a terminal the progress line gets its line end only from this call. In a pipe it
         // already has one and the call adds none, so the count is 1 either way.
         cli::end_progress_line();
       },
       "\x1b[2m", 1},
      {"table",
       [](const std::string& t) {
         // The text stands plain in both columns of the first row and painted in the second row,
         // which is where the bold code comes from.
         cli::print_table(std::vector<cli::Row>{{t, t}, {"folder", cli::paint(cli::kBold, t)}});
       },
       "\x1b[1m", 2},
  };
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    for (const auto& printer : printers) {
      for (const Kind kind : {Kind::Terminal, Kind::Pipe}) {
        const std::string printed = stderr_of(kind, [&] { printer.print(hostile.text); });
        const std::string where = std::string(printer.name) + ", " + hostile.name +
                                  (kind == Kind::Terminal ? ", terminal: " : ", pipe: ") + printed;
        // The prefix is 5 bytes: a carriage return, then ESC, [, 2 and K. It is cut from this copy
        // only, and only at the start, so the same bytes further on still go through the check.
        std::string shown = printed;
        // The progress line's own rewrite of the line.
        if (kind == Kind::Terminal && shown.starts_with("\r\x1b[2K")) shown.erase(0, 5);
        EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(zimbrel::testing::without_own_colours(shown))) << where;
        EXPECT_EQ(static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n')), printer.lines)
            << "a line end in the text starts no line of its own: " << where;
        EXPECT_NE(printed.find('a'), std::string::npos) << where;
        // None of the printers has a z in its own words, so this one comes from the hostile text.
        // A printer that became harmless by dropping the whole text would fail here.
        EXPECT_NE(printed.find('z'), std::string::npos) << where;
        if (kind == Kind::Terminal) {
          EXPECT_NE(printed.find(printer.own_colour), std::string::npos) << where;
        } else {
          EXPECT_EQ(printed.find('\x1b'), std::string::npos) << where;
        }
      }
    }
  }
}

TEST(Printers, OnlyTheColoursPaintSetReachTheTerminal) {
  struct Case {
    std::string text;
    std::string on_terminal;
    std::string off_terminal;
  };
  // painted and not paint: the table is built before any capture, when paint would go by whatever
  // standard error the test run has. The same marked text is then printed to a terminal, which
  // shows the bold, and to a pipe, which does not.
  const auto bold = [](std::string_view t) { return cli::painted(cli::kBold, t); };
  // In the NUL case the length of 8 carries the string past its inner NUL and takes in the closing
  // one of the literal. Both NULs and the sequence ESC [ 7 m go, which leaves "az".
  const Case cases[] = {
      // A colour code of the same kind from outside goes, and so does the text's own reset.
      {"a\x1b[31mred\x1b[0m " + bold("b"), "ared \x1b[1mb\x1b[0m", "ared b"},
      // An unfinished sequence from outside cannot take the code after it with it.
      {"a\x1b]0;" + bold("b") + "c", "a\x1b[1mb\x1b[0mc", "abc"},
      // A NUL that starts no code of the program's own is dropped like any control.
      {std::string("a\0\x1b[7mz", 8), "az", "az"},
      {"tab\tand\nline", "tab and line", "tab and line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_of(Kind::Terminal, [&] { cli::print_line(c.text); }), c.on_terminal + "\n") << c.on_terminal;
    EXPECT_EQ(stderr_of(Kind::Pipe, [&] { cli::print_line(c.text); }), c.off_terminal + "\n") << c.off_terminal;
  }
  std::string kept;
  // print_line turned a line end into a space in the table above. With LineBreaks::kept the "\n"
  // between the words stays, while "\r" and the bell are still dropped.
  stderr_of(Kind::Pipe, [&] { kept = cli::terminal_text("one\ntwo\r\x07", zimbrel::platform::LineBreaks::kept); });
  EXPECT_EQ(kept, "one\ntwo") << "a text of several lines keeps its line ends when asked";
}

TEST(ProgressLine, RewritesOnATerminalAndStacksElsewhere) {
  // One sequence of calls for both streams. On a terminal the second message wipes the first, and
  // end_progress_line supplies the line end that keeps "next" off the same row. In a pipe each
  // message ends its own line, so end_progress_line must add no empty one.
  auto run = [] {
    cli::print_progress_line("Waiting for db\u2026");
    cli::print_progress_line("Waiting for gateway\u2026");
    cli::end_progress_line();
    cli::print_line("next");
  };
  EXPECT_EQ(stderr_of(Kind::Terminal, run),
            "\r\x1b[2K  Waiting for db\u2026\r\x1b[2K  Waiting for gateway\u2026\nnext\n");
  EXPECT_EQ(stderr_of(Kind::Pipe, run), "  Waiting for db\u2026\n  Waiting for gateway\u2026\nnext\n");
}

TEST(Table, AlignsTheSecondColumnByCharacters) {
  const std::vector<cli::Row> rows{{"db", "running"}, {"gateway", "off"}, {"\u2014", "dash"}, {"caf\u00e9", "x"}};
  // The second column starts two spaces after the widest first cell: "gateway" is 7 wide, so "db"
  // gets 7 spaces and "café" 5. Counted in bytes "café" would be 5 wide and its row would shift by
  // one.
  EXPECT_EQ(stderr_of(Kind::Pipe, [&] { cli::print_table(rows); }),
            "  db       running\n"
            "  gateway  off\n"
            "  \u2014        dash\n"
            "  caf\u00e9     x\n");
  // The padding follows the reset and is the same as in the pipe, so the colour codes must not
  // count towards the width.
  EXPECT_EQ(stderr_of(Kind::Terminal, [&] { cli::print_table(rows); }),
            "  \x1b[2mdb\x1b[0m       running\n"
            "  \x1b[2mgateway\x1b[0m  off\n"
            "  \x1b[2m\u2014\x1b[0m        dash\n"
            "  \x1b[2mcaf\u00e9\x1b[0m     x\n");
  EXPECT_EQ(stderr_of(Kind::Terminal, [] { cli::print_table({}); }), "");
}

TEST(Table, DisplayWidthCountsCharactersNotBytes) {
  EXPECT_EQ(cli::display_width(""), 0u);
  EXPECT_EQ(cli::display_width("gateway"), 7u);
  // 15 characters in 17 bytes, as the dash takes three.
  EXPECT_EQ(cli::display_width("off \u2014 data kept"), 15u);
  EXPECT_EQ(cli::display_width("\u2713\u2717"), 2u);
  EXPECT_EQ(cli::display_width("\xF0\x9F\x90\xB3"), 1u);  // four-byte character
}

TEST(Interactive, NeedsBothInputAndErrorOnATerminal) {
  struct Case {
    Kind input;
    Kind error;
    bool interactive;
  };
  const Case cases[] = {{Kind::Terminal, Kind::Terminal, true},
                        {Kind::Pipe, Kind::Terminal, false},
                        {Kind::Terminal, Kind::Pipe, false},
                        {Kind::Pipe, Kind::Pipe, false}};
  for (const auto& c : cases) {
    RedirectedInput input(c.input);
    bool answer = false;
    // Asked inside the capture, while both streams are replaced; input lives until the end of the
    // loop body.
    stderr_of(c.error, [&] { answer = cli::is_interactive(); });
    EXPECT_EQ(answer, c.interactive);
  }
}

TEST(Json, TwoSpaceIndentAndALineEndOnStandardOutput) {
  CapturedStream out(STDOUT_FILENO, Kind::Pipe);
  // ordered_json keeps zeta before alpha, where plain json would sort the keys, so the expected
  // text also fixes the order of insertion.
  nlohmann::ordered_json document{{"zeta", 1}, {"alpha", {{"list", {true, nullptr}}}}};
  ASSERT_TRUE(cli::print_json(document));
  // Shows that the document ends its own last line: without that, this text would stick to the
  // closing brace.
  cli::print_stdout_line("log line");
  EXPECT_EQ(out.finish(),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"list\": [\n      true,\n      null\n    ]\n  }\n}\nlog line\n");
}

// A path for scripts goes into a pipe as it is; on a terminal its escape sequences cannot act.
TEST(StdoutValue, RawIntoAPipeEscapedOnATerminal) {
  // The sequence runs from ESC ] to the bell, \x07. On a terminal it goes as a whole, with its
  // payload "pwned", which leaves "/srv/lab-one". A script reading the pipe needs the exact bytes,
  // or the path would name another directory.
  const std::string path = "/srv/lab\x1b]0;pwned\x07-one";
  struct Case {
    Kind kind;
    std::string shown;
  };
  const Case cases[] = {{Kind::Pipe, path + "\n"}, {Kind::Terminal, "/srv/lab-one\n"}};
  for (const auto& c : cases) {
    CapturedStream out(STDOUT_FILENO, c.kind);
    ASSERT_TRUE(cli::print_stdout_value(path));
    EXPECT_EQ(out.finish(), c.shown) << (c.kind == Kind::Pipe ? "pipe" : "terminal");
  }
}

TEST(Json, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  CapturedStream out(STDOUT_FILENO, Kind::Pipe);
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  // Neither \xff nor \xfe can occur in UTF-8, and each becomes its own U+FFFD; by default the
  // library's dump throws on such bytes.
  nlohmann::json document{{"name", "a\xff\xfe" "b"}};
  ASSERT_TRUE(cli::print_json(document));
  EXPECT_EQ(out.finish(), "{\n  \"name\": \"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"\n}\n");
}

TEST(Json, ControlCharactersInStringsAreEscapedNeverRaw) {
  CapturedStream out(STDOUT_FILENO, Kind::Pipe);
  // C2 9B is U+009B, a control that terminals may read as ESC [, so it is escaped although it is
  // valid UTF-8. C2 A0, the no-break space, lies just past the C1 range of 80 to 9F and stays as
  // it is.
  nlohmann::json document{{"name", "a\x1b[2J\xc2\x9b" "1m\xc2\xa0z"}};
  ASSERT_TRUE(cli::print_json(document));
  const std::string printed = out.finish();
  EXPECT_EQ(printed, "{\n  \"name\": \"a\\u001b[2J\\u009b1m\xc2\xa0z\"\n}\n");
  EXPECT_EQ(nlohmann::json::parse(printed), document) << "the same value for a reader";
}

TEST(Json, EveryDocumentWritesC1ControlsAndLineSeparatorsAsEscapes) {
  const std::string c1 = "a\xC2\x9B" "2J\xC2\x85\xE2\x80\xA8z";  // CSI, NEL, LINE SEPARATOR
  const std::string escaped = R"(a\u009b2J\u0085\u2028z)";
  TargetRecord record;
  record.id = "r1";
  record.name = c1;
  record.path = "/srv/lab";
  record.kind = "hub";
  record.project = "lab";
  record.created_at = "2026-12-01T10:00:00Z";
  core::ContainerRecord container;
  container.service = c1;
  container.image = c1;
  // Each producer gets the text in at least one of its values, so a document rendered around the
  // escaping would show up under its name.
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> documents = {
      {"services", records::write_service_list_json(std::vector<records::ServiceListRow>{{c1, c1, "running", false}})},
      {"update --check", core::write_update_check_json(std::vector<core::UpdateCheckRow>{
                             {c1, c1, core::ImageState::unknown, std::nullopt, c1, std::nullopt}})},
      {"check", core::write_host_checks_json(std::vector<core::HostCheckRow>{
                    {"h", 80, "advertised", true, std::nullopt, {{c1, "http://h/" + c1, 200, true, std::nullopt}}}})},
      {"status", nlohmann::ordered_json(cli::status_json_document("/srv/lab", core::DeploymentKind::PluginEngine, record,
                                                                  nullptr, std::nullopt,
                                                                  std::vector<core::ContainerRecord>{container}))},
  };
  for (const auto& [name, document] : documents) {
    CapturedStream out(STDOUT_FILENO, Kind::Pipe);
    ASSERT_TRUE(cli::print_json(document)) << name;
    const std::string printed = out.finish();
    EXPECT_NE(printed.find(escaped), std::string::npos) << name << ": " << printed;
    // Finding the escaped form proves only that one value was escaped. Looking for the raw bytes
    // covers the other fields that hold the same text.
    EXPECT_EQ(printed.find("\xC2\x9B"), std::string::npos) << name << ": " << printed;
    EXPECT_EQ(printed.find("\xE2\x80\xA8"), std::string::npos) << name << ": " << printed;
    EXPECT_EQ(nlohmann::ordered_json::parse(printed), document) << name << ": the same value for a reader";
  }
  // The compact form as well, as files are written.
  EXPECT_EQ(records::render_compact_json(nlohmann::ordered_json{{"k", c1}}), "{\"k\":\"" + escaped + "\"}");
}

// The refusal is a warning line that repeats the address, so the address needs the same cleaning
// as other outside text: ESC [ 2 J would clear the screen.
TEST(Browser, AnAddressThatIsNotWebIsNamedNotOpened) {
  EXPECT_EQ(stderr_of(Kind::Pipe, [] { cli::open_in_browser("file:///etc/\x1b[2Jpasswd"); }),
            "  ! not opened in a browser, as it is not a web address: file:///etc/passwd\n");
}

}  // namespace
