/*
 * Drives the argument parser with the real command definition and checks what comes back: either
 * matches, or an exit with a code, a stream and a text. The parse helper folds both results into
 * one Outcome with colour codes removed, and descend then walks the matches down to the command
 * that was named. Reading a value takes it out of the matches, and descend consumes them, so
 * top-level flags have to be read before going down.
 */
#include <gtest/gtest.h>

#include "parse_support.hpp"

namespace zimbrel::cli {
namespace {

using testing::descend;
using testing::parse;

// One refused command line and the text it must produce. The arguments leave out the program name.
struct RefusalCase {
  std::vector<std::string> args;
  std::string message;  // a line of the error
  std::string usage;    // the usage line that follows it
};

// Compares the whole error text, so a change in wording, argument order or usage line shows up
// here. The usage line belongs to the deepest command reached before the error: `hub help` shows
// the usage of hub, and `--json list --json` that of list although the first flag came before it.
TEST(CommandLine, RefusesEveryKindOfUsageErrorWithExitTwoOnStderr) {
  // Some rows differ in small ways that matter. `--in --json` counts as a missing value, while
  // `--timeout -5` takes -5 as the value and rejects it as a number. 18446744073709551616 is 2^64
  // and 4294967296 is 2^32, each one above the largest value its option accepts. Words after `--`
  // go to the extra arguments, so `job run pimsel -- ensureadmin` still lacks its job. `--backup`
  // is another spelling of `--previous`, so giving both counts as a repeat.
  const std::vector<RefusalCase> cases = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'", "Usage: zimbrel [OPTIONS] <COMMAND>"},
      {{"help"}, "error: unrecognized subcommand 'help'", "Usage: zimbrel [OPTIONS] <COMMAND>"},
      {{"hub", "help"}, "error: unrecognized subcommand 'help'", "Usage: zimbrel hub [OPTIONS] <COMMAND>"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found", "Usage: zimbrel [OPTIONS] <COMMAND>"},
      {{"status", "-V"}, "error: unexpected argument '-V' found", "Usage: zimbrel status [OPTIONS] [TARGET]"},
      {{"status", "--version"}, "error: unexpected argument '--version' found",
       "Usage: zimbrel status [OPTIONS] [TARGET]"},
      {{"--json"},
       "error: 'zimbrel' requires a subcommand but one was not provided\n  [subcommands: hub, engine, coord, up, wait, "
       "stop, restart, down, pull, status, ps, logs, list, authorize, update, rollback, freeze, unfreeze, open, "
       "superuser, checkout, compose, config, job, inspect, check, backup, restore, doctor, report, forget, purge, "
       "destroy, self]",
       "Usage: zimbrel [OPTIONS] <COMMAND>"},
      {{"hub", "--json"},
       "error: 'zimbrel hub' requires a subcommand but one was not provided\n  [subcommands: create, templates, "
       "services, regenerate]",
       "Usage: zimbrel hub [OPTIONS] <COMMAND>"},
      {{"list", "MyHub"}, "error: unexpected argument 'MyHub' found", "Usage: zimbrel list [OPTIONS]"},
      {{"restart", "MyHub", "pimsel"}, "error: unexpected argument 'pimsel' found",
       "Usage: zimbrel restart [OPTIONS] [SERVICE]"},
      {{"hub", "templates", "x"}, "error: unexpected argument 'x' found", "Usage: zimbrel hub templates [OPTIONS]"},
      {{"up", "MyHub", "--in", "Other"}, "error: the argument '--in <TARGET>' cannot be used with '[TARGET]'",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"up", "--in", "Other", "MyHub"}, "error: the argument '--in <TARGET>' cannot be used with '[TARGET]'",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"up", "--in"}, "error: a value is required for '--in <TARGET>' but none was supplied",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"up", "--in", "--json"}, "error: a value is required for '--in <TARGET>' but none was supplied",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"logs", "--service", "--tail", "5"}, "error: a value is required for '--service <SERVICE>' but none was supplied",
       "Usage: zimbrel logs [OPTIONS] [TARGET]"},
      {{"down", "--yes=foo"}, "error: unexpected value 'foo' for '--yes' found; no more were expected",
       "Usage: zimbrel down [OPTIONS] [TARGET]"},
      {{"down", "--volumes=true"}, "error: unexpected value 'true' for '--volumes' found; no more were expected",
       "Usage: zimbrel down [OPTIONS] [TARGET]"},
      {{"restore", "b", "--yes="}, "error: unexpected value '' for '--yes' found; no more were expected",
       "Usage: zimbrel restore [OPTIONS] <BACKUP>"},
      {{"down", "-y", "--yes"}, "error: the argument '--yes' cannot be used multiple times",
       "Usage: zimbrel down [OPTIONS] [TARGET]"},
      {{"logs", "-f", "--follow"}, "error: the argument '--follow' cannot be used multiple times",
       "Usage: zimbrel logs [OPTIONS] [TARGET]"},
      {{"--json", "list", "--json"}, "error: the argument '--json' cannot be used multiple times",
       "Usage: zimbrel list [OPTIONS]"},
      {{"update", "--service", "pimsel", "--service", "wendle"},
       "error: the argument '--service <SERVICE>' cannot be used multiple times",
       "Usage: zimbrel update [OPTIONS] [TARGET]"},
      {{"compose", "show", "--previous", "--backup"}, "error: the argument '--previous' cannot be used multiple times",
       "Usage: zimbrel compose show [OPTIONS] [TARGET]"},
      {{"compose", "show", "--generated", "--backup"},
       "error: the argument '--generated' cannot be used with '--previous'",
       "Usage: zimbrel compose show [OPTIONS] [TARGET]"},
      {{"compose", "edit", "--yes"}, "error: unexpected argument '--yes' found",
       "Usage: zimbrel compose edit [OPTIONS] [TARGET]"},
      {{"superuser"}, "error: the following required arguments were not provided:\n  <SERVICE>",
       "Usage: zimbrel superuser [OPTIONS] <SERVICE>"},
      {{"backup"}, "error: the following required arguments were not provided:\n  <INTO>",
       "Usage: zimbrel backup [OPTIONS] <INTO>"},
      {{"backup", ""}, "error: a value is required for '<INTO>' but none was supplied",
       "Usage: zimbrel backup [OPTIONS] <INTO>"},
      {{"restore"}, "error: the following required arguments were not provided:\n  <BACKUP>",
       "Usage: zimbrel restore [OPTIONS] <BACKUP>"},
      {{"config", "set", "pimsel"}, "error: the following required arguments were not provided:\n  <KEY>\n  <VALUE>",
       "Usage: zimbrel config set [OPTIONS] <SERVICE> <KEY> <VALUE>"},
      {{"engine", "attach", "MyHub"}, "error: the following required arguments were not provided:\n  --hub <HUB>",
       "Usage: zimbrel engine attach [OPTIONS] --hub <HUB> [TARGET]"},
      {{"wait", "--timeout", "-5"}, "error: invalid value '-5' for '--timeout <SECONDS>': invalid digit found in string",
       "Usage: zimbrel wait [OPTIONS] [TARGET]"},
      {{"wait", "--timeout", "+5"}, "error: invalid value '+5' for '--timeout <SECONDS>': invalid digit found in string",
       "Usage: zimbrel wait [OPTIONS] [TARGET]"},
      {{"logs", "--tail", "+5"}, "error: invalid value '+5' for '--tail <TAIL>': invalid digit found in string",
       "Usage: zimbrel logs [OPTIONS] [TARGET]"},
      {{"wait", "--timeout", "1.5"},
       "error: invalid value '1.5' for '--timeout <SECONDS>': invalid digit found in string",
       "Usage: zimbrel wait [OPTIONS] [TARGET]"},
      {{"wait", "--timeout", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--timeout <SECONDS>': number too large to fit in target type",
       "Usage: zimbrel wait [OPTIONS] [TARGET]"},
      {{"logs", "--tail", "4294967296"},
       "error: invalid value '4294967296' for '--tail <TAIL>': 4294967296 is not in 0..=4294967295",
       "Usage: zimbrel logs [OPTIONS] [TARGET]"},
      {{"job", "run", "pimsel", "ensureadmin", "x"}, "error: unexpected argument 'x' found",
       "Usage: zimbrel job run [OPTIONS] <SERVICE> <JOB> [-- <EXTRA>...]"},
      {{"job", "run", "pimsel", "--", "ensureadmin"},
       "error: the following required arguments were not provided:\n  <JOB>",
       "Usage: zimbrel job run [OPTIONS] <SERVICE> <JOB> [-- <EXTRA>...]"},
      {{"job", "run", "--", "pimsel", "ensureadmin"},
       "error: the following required arguments were not provided:\n  <SERVICE>\n  <JOB>",
       "Usage: zimbrel job run [OPTIONS] <SERVICE> <JOB> [-- <EXTRA>...]"},
      {{"self", "install", "--dir", ""}, "error: a value is required for '--dir <DIR>' but none was supplied",
       "Usage: zimbrel self install [OPTIONS]"},
      {{"up", "++", "MyHub"}, "error: unexpected argument '++' found", "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"hub", "create", "++"}, "error: unexpected argument '++' found", "Usage: zimbrel hub create [OPTIONS] [DIR]"},
      {{"up", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"up", "--in="}, "error: a value is required for '--in <TARGET>' but none was supplied",
       "Usage: zimbrel up [OPTIONS] [TARGET]"},
      {{"engine", "create", "./a", "./b"}, "error: unexpected argument './b' found",
       "Usage: zimbrel engine create [OPTIONS] [DIR]"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    // The rows share the same assertion lines, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(out.matches.has_value());
    // The helper sets 0 for a successful parse and starts from -1, so 2 can only have come from
    // the parser's exit.
    EXPECT_EQ(out.code, 2);
    EXPECT_FALSE(out.to_stdout);
    // The parts are separated by blank lines: message, usage, then the hint. For `bogus` that is
    // the unrecognized subcommand line, the top usage line and the pointer to --help, with a
    // newline at the end.
    EXPECT_EQ(out.text, c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

// A version request also ends parsing early, but with code 0 and on stdout. A global flag in front
// does not hide it, while after a subcommand such as status the same option is refused, as the
// table above shows.
TEST(CommandLine, VersionOnlyOnTheTopCommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--json", "-V"}}) {
    auto out = parse(args);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.to_stdout);
    EXPECT_EQ(out.text, "zimbrel 0.20.0\n");
  }
}

// The flag is looked up in the top matches wherever it was written, even three commands deep as in
// `hub services list --json`. Callers need not know at which level it was typed.
TEST(CommandLine, GlobalJsonIsSeenBeforeOrAfterTheCommand) {
  struct Case {
    std::vector<std::string> args;
    // The path of subcommands that descend has to follow; its last word is the command expected at
    // the end.
    std::vector<std::string> words;
    bool json;
  };
  const std::vector<Case> cases = {
      {{"--json", "status"}, {"status"}, true},
      {{"status", "--json"}, {"status"}, true},
      {{"status"}, {"status"}, false},
      {{"hub", "services", "list", "--json"}, {"hub", "services", "list"}, true},
      {{"hub", "--json", "templates"}, {"hub", "templates"}, true},
      {{"hub", "create", "--json"}, {"hub", "create"}, true},
      {{"list"}, {"list"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto out = parse(c.args);
    ASSERT_TRUE(out.matches);
    // Has to come before the next line, which moves the matches away.
    EXPECT_EQ(out.matches->take_flag("json"), c.json);
    auto leaf = descend(std::move(*out.matches), c.words);
    // descend returns empty matches as soon as a word is not the next subcommand, so this stops
    // the test before the name is read through a null pointer.
    ASSERT_NE(leaf.command(), nullptr);
    EXPECT_EQ(leaf.command()->name, c.words.back());
  }
}

// descend compares names exactly, so each lookup by the main name passes only if the parser has
// replaced the alias with it. Code that reads the matches then needs no knowledge of the aliases.
TEST(CommandLine, HiddenAliasesRunTheirCommand) {
  auto gateway = parse({"gateway", "MyHub"});
  ASSERT_TRUE(gateway.matches);
  // Typed as gateway, stored as check, with the positional argument kept.
  auto check = descend(std::move(*gateway.matches), {"check"});
  ASSERT_NE(check.command(), nullptr);
  EXPECT_EQ(check.take_text("target"), "MyHub");

  // Here the alias sits one level down, and the short -y has to arrive under the long name yes.
  auto undo = parse({"compose", "restore-backup", "-y"});
  ASSERT_TRUE(undo.matches);
  auto undo_leaf = descend(std::move(*undo.matches), {"compose", "undo"});
  ASSERT_NE(undo_leaf.command(), nullptr);
  EXPECT_EQ(undo_leaf.take_flag("yes"), true);

  auto backup = parse({"compose", "show", "--backup"});
  ASSERT_TRUE(backup.matches);
  auto show = descend(std::move(*backup.matches), {"compose", "show"});
  ASSERT_NE(show.command(), nullptr);
  // An alias of an option works the same way: `--backup` sets previous. The flag that was not
  // given reads as false.
  EXPECT_EQ(show.take_flag("previous"), true);
  EXPECT_EQ(show.take_flag("generated"), false);
}

// Each block parses one command line and reads the values back under the names and kinds of the
// definition.
TEST(CommandLine, ValuesReachTheMatchesWithDefaultsFilledIn) {
  auto wait = parse({"wait"});
  ASSERT_TRUE(wait.matches);
  auto w = descend(std::move(*wait.matches), {"wait"});
  // Nothing was typed after wait, so 600 comes from the definition's default.
  EXPECT_EQ(w.take_number("timeout", ArgKind::U64), 600u);

  // Only the gateway is given, so the three paths below are defaults. The gateway text passes
  // unchanged, because the parser does not check that it is a URL.
  auto report = parse({"hub-report", "--gateway", "not a url"});
  ASSERT_TRUE(report.matches);
  auto r = descend(std::move(*report.matches), {"hub-report"});
  EXPECT_EQ(r.take_path("seed"), std::filesystem::path("/seed"));
  EXPECT_EQ(r.take_path("state"), std::filesystem::path("/state"));
  EXPECT_EQ(r.take_text("gateway"), "not a url");
  EXPECT_EQ(r.take_path("tailscale_socket"), std::filesystem::path("/var/run/tailscale/tailscaled.sock"));

  // The first `--` ends option parsing. `--in X` stands before it and is read as an option;
  // `--username` and `-v` stand after it and are passed on as plain text, although they look like
  // options this command does not know.
  auto run = parse({"job", "run", "pimsel", "ensureadmin", "--in", "X", "--", "--username", "-v"});
  ASSERT_TRUE(run.matches);
  auto j = descend(std::move(*run.matches), {"job", "run"});
  EXPECT_EQ(j.take_text("in_deployment"), "X");
  EXPECT_EQ(j.take_texts("extra"), (std::vector<std::string>{"--username", "-v"}));

  // The same `--in X` placed after the separator is no longer an option: it lands in the extra
  // arguments, and the deployment stays unset.
  auto after = parse({"job", "run", "pimsel", "ensureadmin", "--", "--in", "X"});
  ASSERT_TRUE(after.matches);
  auto a = descend(std::move(*after.matches), {"job", "run"});
  EXPECT_EQ(a.take_text("in_deployment"), std::nullopt);
  EXPECT_EQ(a.take_texts("extra"), (std::vector<std::string>{"--in", "X"}));

  // 4294967295 is the largest value a 32-bit count holds and must still be accepted; the refusal
  // table has the next number up.
  auto tail = parse({"logs", "--tail", "4294967295", "pimsel"});
  ASSERT_TRUE(tail.matches);
  auto l = descend(std::move(*tail.matches), {"logs"});
  EXPECT_EQ(l.take_number("tail", ArgKind::U32), 4294967295u);
  // A bare word after logs fills target. The service is filled only by its own option, so it stays
  // empty here.
  EXPECT_EQ(l.take_text("target"), "pimsel");
  EXPECT_EQ(l.take_text("service"), std::nullopt);
}

// Asking for an argument under a kind it was not defined with is a programming mistake, and so it
// throws instead of answering as if nothing had been typed.
TEST(CommandLine, ReadingUnderAnotherKindIsAFault) {
  auto out = parse({"wait"});
  ASSERT_TRUE(out.matches);
  auto w = descend(std::move(*out.matches), {"wait"});
  EXPECT_THROW(w.take_text("timeout"), std::logic_error);
  // No target was typed, and the read still throws: the check depends on the defined kind and not
  // on whether a value is present.
  EXPECT_THROW(w.take_flag("target"), std::logic_error);
}

}  // namespace
}  // namespace zimbrel::cli
