/*
 * Runs dump scripts through DumpScreen and checks what text it lets through to psql, what it
 * refuses and which message it gives. A script goes in by pieces: the opening text is taken first,
 * then each piece is fed until one is refused, and finish gives the last verdict. The same scripts
 * are fed whole and in very small pieces, because a command, a quote or a comment may be split
 * between two calls. With a source of keys the screen also writes its own lock lines, and without
 * one it only drops those of the dump.
 */
#include "core/restore/dump_screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using ::testing::HasSubstr;

// What psql would read, or the refusal, for the script fed in pieces of `piece` bytes.
struct Screened {
  // Set from finish alone, so a script refused while it is being fed keeps false.
  bool passed = false;
  std::string out;
  std::string refusal;
};

// With `keys`, the screen gets a source that answers K1, K2 and so on, which lets a test name the
// exact key expected at each place in the output. Without it the screen gets an empty function and
// writes no lock lines.
Screened screen(const std::string& script, std::size_t piece = 4096, bool keys = false) {
  // Declared ahead of the screen because the key source holds a reference to it and may be called
  // for as long as the screen lives.
  int next = 0;
  DumpScreen dump(keys ? std::function<std::string()>([&] { return "K" + std::to_string(++next); })
                       : std::function<std::string()>());
  Screened result;
  // Taken before the first piece, since it has to stand ahead of everything the script yields.
  result.out = dump.opening();
  // substr cuts the last piece to what is left. An empty script skips the loop and is judged by
  // finish alone.
  for (std::size_t at = 0; at < script.size(); at += piece) {
    if (!dump.feed(std::string_view(script).substr(at, piece), &result.out)) {
      result.refusal = dump.refusal();
      return result;
    }
  }
  // A last line with no newline is only known to be complete here, so finish can refuse as well
  // and the refusal is read again after it.
  result.passed = dump.finish(&result.out);
  result.refusal = dump.refusal();
  return result;
}

// What pg_dumpall writes, with the quoting that hides backslashes from psql.
const std::string kDump =
    "--\n-- PostgreSQL database cluster dump\n--\n\n"
    "\\restrict Qm8Zx1\n\n"
    "SET default_transaction_read_only = off;\n"
    "SET standard_conforming_strings = on;\n"
    "DROP DATABASE IF EXISTS shop;\n"
    "CREATE ROLE hub;\nALTER ROLE hub WITH SUPERUSER PASSWORD 'SCRAM-SHA-256$4096:abc\\!def';\n"
    "\\unrestrict Qm8Zx1\n"
    "\\connect template1\n"
    "\\restrict Qm8Zx2\n"
    "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $_$ SELECT '\\! not run' $_$;\n"
    "CREATE FUNCTION g() RETURNS text LANGUAGE plpgsql AS $$ BEGIN RETURN E'a\\'\\\\b'; END $$;\n"
    "COMMENT ON TABLE t IS 'C:\\';\n"
    "/* a comment with \\! and /* nested */ still comment \\o x */\n"
    "-- \\! in a line comment\n"
    "SELECT \"odd\\name\" FROM t;\n"
    "\\connect -reuse-previous=on \"dbname='my db'\"\n"
    "COPY public.t (id, note, raw) FROM stdin;\n"
    "1\t\\N\tline\\nbreak\\ttab\\\\slash\n"
    "2\tplain\t\\b\\f\\r\\v\n"
    "\\.\n"
    "SELECT 1;\n";

// The script is full of backslashes that psql would not take as commands: in dollar quotes, in an
// E'' string with an escaped quote, in nested block comments, in a quoted identifier and in COPY
// data. In 'C:\' the backslash does not escape the closing quote, so a screen that thought it did
// would lose track of where the string ends.
TEST(DumpScreen, PassesWhatPgDumpallWrites) {
  // One byte at a time puts a boundary between every two characters, 7 puts them at odd places
  // inside words, and 4096 takes the whole script in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const Screened result = screen(kDump, piece);
    ASSERT_TRUE(result.passed) << piece << ": " << result.refusal;
    std::string expected = kDump;
    for (const char* dropped : {"\\restrict Qm8Zx1\n", "\\unrestrict Qm8Zx1\n", "\\restrict Qm8Zx2\n"}) {
      expected.erase(expected.find(dropped), std::string(dropped).size());
    }
    EXPECT_EQ(result.out, expected) << "only the dump's own lock lines are dropped, in pieces of " << piece;
  }
}

TEST(DumpScreen, RefusesWhatWouldRunOutsideSql) {
  struct Case {
    const char* what;
    std::string script;
    const char* refusal;
  };
  const Case cases[] = {
      {"a shell", "SELECT 1;\n\\! id\n", "line 2: `\\!` is a psql command"},
      {"a shell after a statement on its line", "SELECT 1; \\! id\n", "line 1: `\\!` is a psql command"},
      {"output to a file", "\\o /tmp/x\nSELECT 1;\n", "`\\o` is a psql command"},
      {"another file read", "\\i /etc/passwd\n", "`\\i` is a psql command"},
      {"psql's own copy", "\\copy t to '/tmp/x'\n", "`\\copy` is a psql command"},
      {"a command inside a statement", "SELECT 1 \\g /tmp/x\n;\n", "`\\g` stands inside a statement"},
      {"a server elsewhere", "\\connect host=evil dbname=x\n", "`\\connect` may name a database and nothing else"},
      {"a shell in a connect argument", "\\connect `id`\n", "`\\connect` may name a database and nothing else"},
      {"a conninfo with more than a name", "\\connect \"dbname='x' host='evil'\"\n",
       "`\\connect` may name a database and nothing else"},
      {"COPY from a program", "COPY t FROM PROGRAM 'id';\n", "COPY \u2026 PROGRAM runs a shell command"},
      {"COPY to a program", "copy t to program 'id';\n", "COPY \u2026 PROGRAM runs a shell command"},
      {"a shell hidden in COPY data", "COPY t (a) FROM stdin;\nx\\!id\n\\.\n", "line 2: a COPY data line holds `\\!`"},
      {"a command word in COPY data", "COPY t (a) FROM stdin;\n\\o /tmp/x\n\\.\n", "holds `\\o`"},
      {"text after COPY on its line", "COPY t (a) FROM stdin; \\! id\n", "text follows COPY"},
      {"a lock line without a key", "\\restrict\n", "`\\restrict` carries no key"},
      {"a command at the very end", "SELECT 1;\n\\w /tmp/x", "`\\w` is a psql command"},
  };
  for (const auto& c : cases) {
    // The message has to be the same when the backslash and the character after it arrive in
    // different calls.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      const Screened result = screen(c.script, piece);
      EXPECT_FALSE(result.passed) << c.what;
      EXPECT_THAT(result.refusal, HasSubstr(c.refusal)) << c.what << " in pieces of " << piece;
    }
  }
}

// Each command line pg_dumpall writes between statements, beside lines that look like them and
// would make psql do something else: another server, a shell, a variable, a second command.
TEST(DumpScreen, TakesTheCommandLinesPgDumpallWritesAndNoOthers) {
  // Names that need quoting come in two layers. The outer double quotes are psql's, where `""`
  // stands for one quote, and the inner single quotes belong to the connection string, where `\'`
  // and `\\` are escapes. So `dbname='it\'s'` names it's, and `dbname='host=x port=1'` is one odd
  // name rather than two settings. Backquotes inside the double quotes are plain text to psql.
  const char* const accepted[] = {
      "\\connect template1",
      "\\connect postgres",
      "\\connect shop_2",
      "\\connect \"Shop\"",
      "\\connect \"user\"",
      "\\connect \"shop.eu\"",
      "\\connect -reuse-previous=on \"dbname='bold-water'\"",
      "\\connect -reuse-previous=on \"dbname='my db'\"",
      "\\connect -reuse-previous=on \"dbname='caf\xc3\xa9'\"",
      "\\connect -reuse-previous=on \"dbname='it\\'s'\"",
      "\\connect -reuse-previous=on \"dbname='back\\\\slash'\"",
      "\\connect -reuse-previous=on \"dbname='say \"\"hi\"\"'\"",
      "\\connect -reuse-previous=on \"dbname='tick`id`'\"",
      "\\connect -reuse-previous=on \"dbname='host=x port=1'\"",
      "\\encoding SQL_ASCII",
      "\\encoding UTF8",
      "\\encoding LATIN1",
      "\\encoding EUC_JP",
  };
  for (const char* line : accepted) {
    // The line stands between two statements, so it begins where a new statement could begin.
    const std::string script = std::string("SELECT 1;\n") + line + "\nSELECT 2;\n";
    const Screened plain = screen(script, 1);
    ASSERT_TRUE(plain.passed) << line << ": " << plain.refusal;
    EXPECT_EQ(plain.out, script) << line;
    const Screened locked = screen(script, 4096, true);
    ASSERT_TRUE(locked.passed) << line << ": " << locked.refusal;
    // K1 locks psql from the start and is given back just before the line. K2 locks it again right
    // after, and a key is not used twice.
    EXPECT_EQ(locked.out, std::string("\\restrict K1\nSELECT 1;\n\\unrestrict K1\n") + line +
                              "\n\\restrict K2\nSELECT 2;\n")
        << "psql is unlocked for this line alone";
  }

  struct Refused {
    const char* line;
    const char* refusal;
  };
  // Many of these differ from an accepted line by a single detail. In `"dbname='a"` followed by
  // backquotes the double quote has already closed, so psql would run the command. In
  // `dbname='x\'` the escape swallows the closing quote. A command word runs up to white space,
  // which is why `\connect\!` is named whole in its refusal.
  const Refused refused[] = {
      {"\\c shop", "`\\c` is a psql command"},
      {"\\connect", "`\\connect` may name a database and nothing else"},
      {"\\connect shop clerk", "`\\connect` may name a database"},
      {"\\connect shop\\! id", "`\\connect` may name a database"},
      {"\\connect\\! id", "`\\connect\\!` is a psql command"},
      {"\\connect :evil", "`\\connect` may name a database"},
      {"\\connect -", "`\\connect` may name a database"},
      {"\\connect postgresql://evil/x", "`\\connect` may name a database"},
      {"\\connect \"host=evil\"", "`\\connect` may name a database"},
      {"\\connect \"\"", "`\\connect` may name a database"},
      {"\\connect \"a\"\"b\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=off \"dbname='x'\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on dbname=x", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname=''\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname='x' host='evil'\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname='x'\" \"host=evil\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname='x\\'\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname='a\"`id`\"b'\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on \"dbname='a\\x'\"", "`\\connect` may name a database"},
      {"\\connect -reuse-previous=on\"dbname='x'\"", "`\\connect` may name a database"},
      {"\\encoding", "`\\encoding` may name an encoding and nothing else"},
      {"\\encoding :enc", "`\\encoding` may name an encoding"},
      {"\\encoding UTF8 LATIN1", "`\\encoding` may name an encoding"},
      {"\\encoding `id`", "`\\encoding` may name an encoding"},
      {"\\encoding UTF8\\! id", "`\\encoding` may name an encoding"},
      {"\\set ON_ERROR_STOP 0", "`\\set` is a psql command"},
      {"\\setenv PAGER id", "`\\setenv` is a psql command"},
      {"\\gexec", "`\\gexec` is a psql command"},
  };
  for (const auto& c : refused) {
    const Screened result = screen(std::string("SELECT 1;\n") + c.line + "\nSELECT 2;\n");
    EXPECT_FALSE(result.passed) << c.line;
    EXPECT_THAT(result.refusal, HasSubstr(std::string("line 2: ") + c.refusal)) << c.line;
  }
}

TEST(DumpScreen, LocksPsqlAndUnlocksItOnlyAroundEachConnect) {
  // The dump's own key Z vanishes and K1 takes its place at the top. Pieces of 3 bytes split the
  // command words.
  const Screened result = screen("\\restrict Z\nSELECT 1;\n\\connect shop\nSELECT 2;\n", 3, true);
  ASSERT_TRUE(result.passed) << result.refusal;
  EXPECT_EQ(result.out,
            "\\restrict K1\n"
            "SELECT 1;\n"
            "\\unrestrict K1\n\\connect shop\n\\restrict K2\n"
            "SELECT 2;\n");
}

TEST(DumpScreen, ScreensAFileOnDisk) {
  // The process id keeps test processes that run at the same time from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() / ("zimbrel-screen-" + std::to_string(::getpid()) + ".sql");
  {
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the file is screened.
    std::ofstream(path) << kDump;
  }
  EXPECT_EQ(screen_dump_file(path), std::nullopt);
  {
    // Opening truncates the file, so it holds the accepted dump once, followed by one shell line.
    std::ofstream(path) << kDump << "\\! rm -rf /\n";
  }
  const auto refusal = screen_dump_file(path);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_THAT(*refusal, HasSubstr("`\\!` is a psql command"));
  std::filesystem::remove(path);
  EXPECT_TRUE(screen_dump_file(path).has_value()) << "a missing file is no pass";
}

// The handler sees the lines that begin statements, and never COPY data, a quoted text or a
// comment that reads like one; what it answers replaces the line, whatever the pieces.
TEST(DumpScreen, HandsOnlyTheLinesThatBeginStatementsToItsHandler) {
  // The quoted part alone is as long as the limit. The 11 characters around it, newline included,
  // put the line over it.
  const std::string long_line = "SELECT '" + std::string(DumpScreen::kLongestStatementLine, 'x') + "';\n";
  // The indented line, the `\connect` line and `b text);`, which continues a statement, are also
  // among those the handler must not get.
  const std::string head =
      "-- DROP ROLE hub;\n"
      "DROP ROLE hub;\n"
      "CREATE TABLE t (a text,\nb text);\n"
      "COPY t (a, b) FROM stdin;\n"
      "DROP ROLE row\tDROP ROLE cell;\n"
      "\\.\n"
      "SELECT 'a\nDROP ROLE quoted;';\n"
      "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$\nDROP ROLE body;\n$$;\n"
      "/* block\nDROP ROLE commented; */\n"
      "\\connect template1\n"
      "  DROP ROLE indented;\n"
      "SELECT 1; DROP ROLE second;\n";
  // Lines are handed over with their newline. The last has none because the script ends without
  // one. A line with two statements is handed once, whole.
  const std::vector<std::string> handed{"DROP ROLE hub;\n", "CREATE TABLE t (a text,\n", "COPY t (a, b) FROM stdin;\n",
                                        "SELECT 'a\n", "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$\n",
                                        "SELECT 1; DROP ROLE second;\n", "DROP ROLE last;"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{65536}}) {
    // A line too long to be held whole passes as it is.
    const std::string script = head + (piece > 5 ? long_line : std::string()) + "DROP ROLE last;";
    std::vector<std::string> seen;
    DumpScreen dump;
    // An answer of nullopt leaves the line as it is, and a string takes its place in the output.
    dump.on_statement_lines([&seen](std::string_view line) -> std::optional<std::string> {
      // Copied into a string, because the view need not stay valid after the call.
      seen.emplace_back(line);
      if (line.starts_with("DROP ROLE")) return "-- " + std::string(line);
      return std::nullopt;
    });
    std::string out;
    for (std::size_t at = 0; at < script.size(); at += piece) {
      ASSERT_TRUE(dump.feed(std::string_view(script).substr(at, piece), &out)) << dump.refusal();
    }
    ASSERT_TRUE(dump.finish(&out)) << dump.refusal();
    EXPECT_EQ(seen, handed) << "in pieces of " << piece;
    std::string expected = script;
    // A replace of length 0 inserts. Searching with the newline in front skips the first line,
    // where the same words follow `-- `, and the +1 steps over that newline.
    expected.replace(expected.find("\nDROP ROLE hub;\n") + 1, 0, "-- ");
    expected.replace(expected.rfind("DROP ROLE last;"), 0, "-- ");
    EXPECT_EQ(out, expected) << "in pieces of " << piece;
  }
}

TEST(DumpScreen, KnowsWhichPsqlLocksItsCommands) {
  struct Case {
    const char* version;
    bool restricts;
  };
  // The minor number is compared as a number within its major: 16.10 can lock while 16.9 cannot,
  // although as text 16.10 sorts first. What follows the version, such as the Debian suffix, does
  // not matter, and a version with no minor number or no text at all counts as unable.
  const Case cases[] = {
      {"psql (PostgreSQL) 15.14 (Debian 15.14-0+deb12u1)", true},
      {"psql (PostgreSQL) 15.13", false},
      {"psql (PostgreSQL) 17.6", true},
      {"psql (PostgreSQL) 17.5", false},
      {"psql (PostgreSQL) 16.10", true},
      {"psql (PostgreSQL) 16.9", false},
      {"psql (PostgreSQL) 18.1", true},
      {"psql (PostgreSQL) 12.22", false},
      {"psql (PostgreSQL) 18devel", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(psql_can_restrict(c.version), c.restricts) << c.version;
}

}  // namespace
}  // namespace zimbrel::core
