/*
 * Checks how progress reports travel from core operations to the person at the terminal: builders
 * and adapters reshape events, and printers write them. The first tests end that path in a
 * Recorder and inspect the events it collected; the later ones mostly run real printers and
 * compare exact bytes on standard output and standard error. Printers choose between coloured and
 * plain text by what standard error is, so those checks go through written_by, which puts a pipe
 * or a terminal there while one body runs. The failed-update test also works on real files, in a
 * temporary folder it creates.
 */
#include "cli/progress_view.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/state/generations.hpp"
#include "core/progress.hpp"
#include "unit/platform/capture.hpp"

using namespace zimbrel::core;
using zimbrel::testing::CapturedStream;
using Kind = zimbrel::testing::CapturedStream::Kind;
namespace cli = zimbrel::cli;

namespace {

// Stands at the end of a callback path and keeps what arrives, in order. Callbacks made from a
// Recorder refer to it instead of copying it, so a test can read `events` from its own object
// after the calls.
template <class Event>
struct Recorder {
  std::vector<Event> events;
  // Taken by value and moved into the list, so temporaries and events with owned strings are
  // stored without another copy.
  void operator()(Event event) { events.push_back(std::move(event)); }
};

// The two streams are kept apart so that a test can also assert that nothing went to the wrong
// one.
struct Written {
  std::string out;
  std::string err;
};

// Runs `body` with both streams captured and answers what it wrote. Standard output is a pipe in
// every call; only the kind of standard error varies. The captures end in the reverse of the order
// they began.
template <class F>
Written written_by(Kind error_kind, F&& body) {
  CapturedStream out(STDOUT_FILENO, Kind::Pipe);
  CapturedStream err(STDERR_FILENO, error_kind);
  body();
  Written w;
  w.err = err.finish();
  w.out = out.finish();
  return w;
}

// One callback type has to accept a lambda, an object with state and a plain function. The lambda
// adds up kinds, not calls: one line of kind 2 gives 2, which shows that the line's contents
// arrived.
TEST(Callback, CallsLambdasObjectsAndFunctions) {
  int calls = 0;
  auto count = [&calls](ProgressLine line) { calls += line.kind; };
  ProgressCallback<ProgressLine> from_lambda = count;
  from_lambda(ProgressLine{"a", 2});
  Recorder<ProgressLine> recorder;
  // `recorder` is read again below and must hold what this callback received, so the callback may
  // not work on a copy of it.
  ProgressCallback<ProgressLine> from_object = recorder;
  from_object(ProgressLine{"b", 1});
  ProgressCallback<BackupEvent> from_function = discard_step_event;
  from_function(backup_event::Step{"dump", "Dumping"});
  // A copied callback still leads to the same recorder, which therefore ends with two events: "b"
  // through the first callback and "c" through the copy.
  auto copy = from_object;
  copy(ProgressLine{"c", 0});
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[1].text, "c");
}

TEST(Builders, SendTheirEvents) {
  Recorder<ProgressLine> lines;
  report_start_progress(lines, "Preparing wendle's database for the build it runs");
  // The adapter has a name of its own because the text callback made from it refers to it and is
  // called on a later line.
  auto narrate = narrate_as_line(lines);
  TextCallback text_callback = narrate;
  text_callback("Creating the database wendle\u2026");
  ASSERT_EQ(lines.events.size(), 2u);
  EXPECT_EQ(lines.events[0].text, "Preparing wendle's database for the build it runs");
  // The callers pass text alone; the builder and the narrating adapter both fill in kind 1.
  EXPECT_EQ(lines.events[0].kind, 1);
  EXPECT_EQ(lines.events[1].text, "Creating the database wendle\u2026");
  EXPECT_EQ(lines.events[1].kind, 1);

  Recorder<RestoreEvent> restore;
  report_restore_step(restore, "stop", "Stopping the hub");
  ASSERT_EQ(restore.events.size(), 1u);
  // std::get throws when the event holds another alternative, so this also checks which type of
  // event was sent.
  auto& step = std::get<restore_event::Step>(restore.events[0]);
  EXPECT_EQ(step.name, "stop");
  EXPECT_EQ(step.text, "Stopping the hub");
}

// Three sources feed one restore callback. Backup events bring their step name along, while start
// lines and health progress have none and are filed under "start" and "health".
TEST(Adapters, RestoreTagsNestedEventsWithTheirStep) {
  Recorder<RestoreEvent> outer;
  auto from_backup = forward_backup_event_as_restore(outer);
  auto from_start = forward_start_line_as_restore(outer);
  auto from_health = forward_health_event_as_restore(outer);
  from_backup(backup_event::Step{"volumes", "Copying the volumes"});
  // Kind 3 differs from the 0 and 1 that the start and health lines end up with, so finding it
  // again below shows that the adapter copies the kind.
  from_backup(backup_event::Line{"volumes", "sent 4 files", 3});
  from_backup(backup_event::Skipped{"mesh", "no mesh"});
  from_start(ProgressLine{"Starting db", 1});
  from_health(health_event::Progress{"Waiting for wendle"});
  from_health(health_event::Verdict{"wendle", "200", true});

  ASSERT_EQ(outer.events.size(), 6u);
  auto& step = std::get<restore_event::Step>(outer.events[0]);
  EXPECT_EQ(step.name, "volumes");
  EXPECT_EQ(step.text, "Copying the volumes");
  auto& line = std::get<restore_event::Line>(outer.events[1]);
  EXPECT_EQ(line.name, "volumes");
  EXPECT_EQ(line.text, "sent 4 files");
  EXPECT_EQ(line.kind, 3);
  EXPECT_EQ(std::get<restore_event::Skipped>(outer.events[2]).text, "no mesh");
  auto& started = std::get<restore_event::Line>(outer.events[3]);
  EXPECT_EQ(started.name, "start");
  EXPECT_EQ(started.kind, 1);
  EXPECT_EQ(started.text, "Starting db");
  auto& health = std::get<restore_event::Line>(outer.events[4]);
  EXPECT_EQ(health.name, "health");
  EXPECT_EQ(health.kind, 0);
  auto& verdict = std::get<restore_event::Verdict>(outer.events[5]);
  EXPECT_TRUE(verdict.ok);
  EXPECT_EQ(verdict.service, "wendle");
  EXPECT_EQ(verdict.detail, "200");
}

// Update events have no step names, so only texts and kinds survive. A skipped backup step turns
// into a warning. Six events go in and five come out, because the health verdict sends nothing;
// the pulled line, sixth in, is therefore at index 4.
TEST(Adapters, UpdateDropsStepNamesAndVerdicts) {
  Recorder<UpdateEvent> outer;
  auto from_backup = forward_backup_event_as_update(outer);
  auto from_health = forward_health_progress_as_update(outer);
  auto from_line = forward_line_as_update(outer);
  from_backup(backup_event::Step{"dump", "Dumping the database"});
  from_backup(backup_event::Line{"dump", "12 MB", 0});
  from_backup(backup_event::Skipped{"minio", "no object storage"});
  from_health(health_event::Progress{"Checking wendle"});
  from_health(health_event::Verdict{"wendle", "ok", true});
  from_line(ProgressLine{"Pulling tarrow", 1});

  ASSERT_EQ(outer.events.size(), 5u) << "the verdict is dropped";
  EXPECT_EQ(std::get<update_event::Step>(outer.events[0]).text, "Dumping the database");
  EXPECT_EQ(std::get<update_event::Line>(outer.events[1]).text, "12 MB");
  EXPECT_EQ(std::get<update_event::Warning>(outer.events[2]).text, "no object storage");
  auto& health = std::get<update_event::Line>(outer.events[3]);
  EXPECT_EQ(health.text, "Checking wendle");
  EXPECT_EQ(health.kind, 0);
  auto& pulled = std::get<update_event::Line>(outer.events[4]);
  EXPECT_EQ(pulled.text, "Pulling tarrow");
  EXPECT_EQ(pulled.kind, 1);
}

// The step-line adapter passes on just the Line events: of a Step, a Line and a Skipped, one
// progress line remains.
TEST(Adapters, StepLinesAndCreationEvents) {
  Recorder<ProgressLine> lines;
  auto step_line = forward_step_line(lines);
  step_line(backup_event::Step{"db", "Waiting"});
  step_line(backup_event::Line{"db", "Waiting for the database to accept connections\u2026", 0});
  step_line(backup_event::Skipped{"db", "skip"});
  ASSERT_EQ(lines.events.size(), 1u);
  EXPECT_EQ(lines.events[0].text, "Waiting for the database to accept connections\u2026");
  EXPECT_EQ(lines.events[0].kind, 0);

  Recorder<CreationEvent> creation;
  auto note = forward_as_creation_note(creation);
  auto wait = forward_as_creation_wait(creation);
  note("wendle describes itself");
  // Waiting can be reported in two ways: whole seconds with a number of pending items, or a
  // duration alone. Both end up as seconds in `remaining`, here 125.0 and 1.5.
  wait(std::uint64_t{125}, std::uint32_t{3});
  wait(std::chrono::duration<double>(1.5));
  ASSERT_EQ(creation.events.size(), 3u);
  EXPECT_EQ(std::get<creation::Note>(creation.events[0]).text, "wendle describes itself");
  EXPECT_DOUBLE_EQ(std::get<creation::Waiting>(creation.events[1]).remaining.count(), 125.0);
  EXPECT_EQ(std::get<creation::Waiting>(creation.events[1]).pending, 3u);
  EXPECT_DOUBLE_EQ(std::get<creation::Waiting>(creation.events[2]).remaining.count(), 1.5);
}

// Each raw line is cleaned once and then goes to two places: the log, with a newline, and the
// event, without one. The second input holds just blanks, an escape sequence and a line ending, so
// nothing is left of it and neither place receives it.
TEST(InstallerOutput, BlankLinesAreNeitherCollectedNorSent) {
  std::string log;
  Recorder<RemedyEvent> events;
  auto forward = collect_and_forward_output_line(log, events);
  forward("\x1b[32mInstalling\x1b[0m Rancher\r\n");
  forward("   \x1b[2K  \r\n");
  forward("\xff done\n\r\n");
  // The stray byte 0xff is not valid UTF-8 and becomes the three-byte replacement character.
  // However many line endings the input had, each kept line ends in one newline.
  EXPECT_EQ(log, "Installing Rancher\n\xef\xbf\xbd done\n");
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events[0].text, "Installing Rancher");
  EXPECT_FALSE(events.events[0].heading);
  EXPECT_EQ(events.events[0].kind, 0);
}

TEST(Printers, LinesOnATerminalAndOffOne) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing, and it
    // lets them all share one array type.
    void (*print)();
    Written terminal;
    Written plain;
  };
  // Each row gives the expected text first for a terminal, then for a pipe. In the codes, 1 is
  // bold, 2 is dim and 0 resets. The place of the indent matters: print_dim_line writes it before
  // the colour starts, print_dim_indented_line inside it. An empty line keeps its indent.
  const Case cases[] = {
      {"dim line", [] { cli::print_dim_line({"pulled", 0}); }, {"", "  \x1b[2mpulled\x1b[0m\n"}, {"", "  pulled\n"}},
      {"dim empty line", [] { cli::print_dim_line({"", 1}); }, {"", "  \x1b[2m\x1b[0m\n"}, {"", "  \n"}},
      {"kind 1 to error", [] { cli::print_line_by_kind({"Starting", 1}); }, {"", "  \x1b[2mStarting\x1b[0m\n"},
       {"", "  Starting\n"}},
      {"kind 0 to output", [] { cli::print_line_by_kind({"db ready", 0}); }, {"  db ready\n", ""},
       {"  db ready\n", ""}},
      {"dim indented", [] { cli::print_dim_indented_line({"x", 0}); }, {"", "\x1b[2m  x\x1b[0m\n"}, {"", "  x\n"}},
      {"plain", [] { cli::print_plain_line({"job says hi", 0}); }, {"", "  job says hi\n"}, {"", "  job says hi\n"}},
      {"remedy heading", [] { cli::print_remedy_event({"Starting Colima", 0, true}); },
       {"", "\n  \x1b[1mStarting Colima\x1b[0m\n"}, {"", "\n  Starting Colima\n"}},
      {"remedy line", [] { cli::print_remedy_event({"step 1", 0, false}); }, {"", "    \x1b[2mstep 1\x1b[0m\n"},
       {"", "    step 1\n"}},
  };
  for (const auto& c : cases) {
    // The same printer runs under both kinds of standard error, so a colour code that leaks into
    // the plain form fails the second half.
    auto terminal = written_by(Kind::Terminal, c.print);
    EXPECT_EQ(terminal.out, c.terminal.out) << c.name;
    EXPECT_EQ(terminal.err, c.terminal.err) << c.name;
    auto plain = written_by(Kind::Pipe, c.print);
    EXPECT_EQ(plain.out, c.plain.out) << c.name;
    EXPECT_EQ(plain.err, c.plain.err) << c.name;
  }
}

// A bring-up's notice is also among the notices it answers, which the command prints once it ends:
// the start printers leave it out as it comes, and print every other line as before.
TEST(Printers, StartPrintersLeaveOutTheNoticesTheCommandPrintsAtItsEnd) {
  // Both printers are held to the same expectations, each with a fresh list of notices.
  for (auto print : {cli::print_start_line, cli::print_dim_start_line}) {
    std::vector<std::string> notices;
    const auto w = written_by(Kind::Pipe, [&] {
      report_start_progress(print, "Wrote down the build of db");
      // Reporting a notice does two things: it adds the text to `notices` and sends a line to the
      // printer. The printer drops that line, so the text is in the list and missing from standard
      // error.
      report_start_notice(print, notices, "The build of db could not be written down");
    });
    EXPECT_EQ(w.err, "  Wrote down the build of db\n");
    EXPECT_EQ(notices, std::vector<std::string>{"The build of db could not be written down"});
  }
  // Ordinary lines of kind 0 still go to standard output.
  EXPECT_EQ(written_by(Kind::Pipe, [] { cli::print_start_line({"db ready", 0}); }).out, "  db ready\n");
}

// All events share one capture, so the expected text also fixes their order. Backup and restore
// steps start with a blank line, while update and preview steps end in an ellipsis instead.
TEST(Printers, BackupRestoreAndUpdateEvents) {
  auto w = written_by(Kind::Pipe, [] {
    cli::print_backup_event(backup_event::Step{"dump", "Dumping the database"});
    cli::print_backup_event(backup_event::Line{"dump", "done", 0});
    cli::print_backup_event(backup_event::Skipped{"mesh", "no mesh here"});
    cli::print_restore_event(restore_event::Step{"stop", "Stopping the hub"});
    // The restore verdict takes its flag first, unlike the health verdict, where it comes last.
    cli::print_restore_event(restore_event::Verdict{false, "wendle", "502"});
    cli::print_restore_event(restore_event::Verdict{true, "tarrow", "200"});
    cli::print_preview_event(update_event::Step{"Asking tarrow"});
    cli::print_preview_event(update_event::Line{"compose output", 0});
    // A preview prints nothing for an updated service: in the expected text the step "Asking
    // tarrow" is followed directly by the warning about gryne.
    cli::print_preview_event(update_event::Updated{"tarrow"});
    cli::print_preview_event(update_event::Warning{"gryne is frozen"});
    cli::print_update_event(update_event::Step{"Backing up"});
    cli::print_update_event(update_event::Updated{"tarrow"});
    // A failed service gives two lines: the message as it came, then advice built around the
    // service's name.
    cli::print_update_event(update_event::ServiceFailed{"wendle", "wendle did not answer"});
  });
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err,
            "\n  Dumping the database\n"
            "  done\n"
            "  ! skipped \u2014 no mesh here\n"
            "\n  Stopping the hub\n"
            "  \u2717 wendle: 502\n"
            "  \u2713 tarrow: 200\n"
            "    Asking tarrow\u2026\n"
            "  ! gryne is frozen\n"
            "  Backing up\u2026\n"
            "  \u2713 tarrow updated\n"
            "  \u2717 wendle did not answer\n"
            "  The running wendle container was not touched \u2014 but its image was pulled, and anything that calls "
            "`docker compose up` directly would recreate it onto that image. `zimbrel up` refuses to.\n");
}

// Covers the three outcomes of putting files back: a saved generation that is restored, no
// generation at all, and one that cannot be read back.
TEST(FailedUpdate, PutsTheFilesBackAndSaysWhere) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "zimbrel-putback-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // canonical needs an existing folder, so it comes after mkdtemp. It resolves symbolic links, and
  // all later paths are built from its result.
  const fs::path folder = fs::canonical(pattern);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  auto put = [](const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; };
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  put(folder / "hub_config.yaml", "profile before");
  put(folder / "docker-compose.yaml", "compose before");
  // The save has to fall between the two writes of the compose file: it records "compose before",
  // and the write after it plays the interrupted update.
  auto saved = save_generation(folder, 42);
  ASSERT_TRUE(saved) << saved.error().message();
  put(folder / "docker-compose.yaml", "compose half rewritten");

  Recorder<UpdateEvent> events;
  // The first call makes a handler for this generation; the second hands it the reason of the
  // failure, which opens the warning.
  put_files_back_after_failed_update(*saved, folder, events)("pulling wendle failed");
  EXPECT_EQ(slurp(folder / "docker-compose.yaml"), "compose before");
  put_files_back_after_failed_update(std::nullopt, folder, events)("nothing recorded");
  // No generation 77 was saved, so putting it back fails and the warning says where those files
  // are instead.
  put_files_back_after_failed_update("77", folder, events)("migrating failed");

  ASSERT_EQ(events.events.size(), 2u) << "without a generation nothing is sent";
  EXPECT_EQ(std::get<update_event::Warning>(events.events[0]).text,
            "pulling wendle failed; this hub's files are as they were");
  const auto& failed = std::get<update_event::Warning>(events.events[1]).text;
  // The error inside the brackets comes from below and is not fixed here; the text before and
  // after it is. rfind from position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(failed.rfind("migrating failed, and the files could not be put back (", 0), 0u) << failed;
  EXPECT_NE(failed.find(") \u2014 they are in " + generation_folder(folder, "77")->string()), std::string::npos)
      << failed;
  fs::remove_all(folder);
}

// A state is a size, a percentage, a speed and a time in three parts, with an optional bracket at
// the end. The later rows miss by one detail each: four digits of percentage, a time of two parts,
// or words after the time.
TEST(CopyProgress, KnowsRsyncProgressStates) {
  const std::pair<const char*, bool> cases[] = {
      {"     32,768 100%   31.25MB/s    0:00:00 (xfr#1, to-chk=0/3)", true},
      {"          0   0%    0.00kB/s    0:00:00", true},
      {"  1,234,567,890  42%  112.40MB/s    0:00:10 (xfr#812, to-chk=190/1002)", true},
      {"      1.23G  99%   10.00GB/s  100:01:02 (xfr#9, ir-chk=1/20)", true},
      {"sent 1,234 bytes  received 35 bytes  2,538.00 bytes/sec", false},
      {"rsync: [sender] change_dir \"/source\" failed: No such file or directory (2)", false},
      {"Wrote postgres/dump.sql (19 bytes)", false},
      {"     32,768 1000%   31.25MB/s    0:00:00", false},
      {"     32,768 100%   31.25MB/s    0:00", false},
      {"     32,768 100%   31.25MB/s    0:00:00 trailing", false},
      {"", false},
  };
  // The quotes in the failure message make leading blanks and the empty text visible.
  for (const auto& [text, state] : cases) EXPECT_EQ(cli::is_copy_progress_state(text), state) << '"' << text << '"';
}

// Without a terminal a copy prints only its last state, once the next event comes or the command
// ends; on a terminal each state rewrites the line, which is ended once. Other lines are untouched.
TEST(CopyProgress, OneLinePerCopy) {
  // One script serves both kinds of standard error, so the two expected texts differ by
  // presentation alone.
  const auto run = [] {
    cli::BackupEventPrinter printer;
    printer(backup_event::Step{"postgres", "Copying the database files"});
    printer(backup_event::Line{"postgres", "          0   0%    0.00kB/s    0:00:00", 0});
    printer(backup_event::Line{"postgres", "     16,384  50%    1.00MB/s    0:00:00 (xfr#1, to-chk=1/3)", 0});
    printer(backup_event::Line{"postgres", "     32,768 100%    2.00MB/s    0:00:00 (xfr#2, to-chk=0/3)", 0});
    // An ordinary line also ends the copy's progress: off a terminal the held 100% state is
    // written first, then this warning. The 0% and 50% states were replaced before anything was
    // printed.
    printer(backup_event::Line{"postgres", "rsync: a warning", 1});
    printer(backup_event::Step{"minio", "Copying the object storage"});
    printer(backup_event::Line{"minio", "          5 100%    0.01kB/s    0:00:00 (xfr#1, to-chk=0/1)", 0});
    // No event follows the last state, so settle has to bring it out. The second call finds
    // nothing pending and writes nothing.
    printer.settle();
    printer.settle();
  };
  EXPECT_EQ(written_by(Kind::Pipe, run).err,
            "\n  Copying the database files\n"
            "       32,768 100%    2.00MB/s    0:00:00 (xfr#2, to-chk=0/3)\n"
            "  rsync: a warning\n"
            "\n  Copying the object storage\n"
            "            5 100%    0.01kB/s    0:00:00 (xfr#1, to-chk=0/1)\n");
  // Each state returns to the start of the line and erases it before writing, and leaves the line
  // open. The newline after the 100% state comes when the warning arrives.
  EXPECT_EQ(written_by(Kind::Terminal, run).err,
            "\n  Copying the database files\n"
            "\r\x1b[2K  \x1b[2m          0   0%    0.00kB/s    0:00:00\x1b[0m"
            "\r\x1b[2K  \x1b[2m     16,384  50%    1.00MB/s    0:00:00 (xfr#1, to-chk=1/3)\x1b[0m"
            "\r\x1b[2K  \x1b[2m     32,768 100%    2.00MB/s    0:00:00 (xfr#2, to-chk=0/3)\x1b[0m\n"
            "\x1b[2m  rsync: a warning\x1b[0m\n"
            "\n  Copying the object storage\n"
            "\r\x1b[2K  \x1b[2m          5 100%    0.01kB/s    0:00:00 (xfr#1, to-chk=0/1)\x1b[0m\n");

  const auto restore = [] {
    cli::RestoreEventPrinter printer;
    // Restore lines take the kind first, before the step name. The verdict below releases the held
    // 100% state, so the settle after it adds nothing.
    printer(restore_event::Line{0, "minio", "     16,384  50%    1.00MB/s    0:00:00 (xfr#1, to-chk=1/3)"});
    printer(restore_event::Line{0, "minio", "     32,768 100%    2.00MB/s    0:00:00 (xfr#2, to-chk=0/3)"});
    printer(restore_event::Verdict{true, "db", "accepts connections"});
    printer.settle();
  };
  EXPECT_EQ(written_by(Kind::Pipe, restore).err,
            "       32,768 100%    2.00MB/s    0:00:00 (xfr#2, to-chk=0/3)\n"
            "  \u2713 db: accepts connections\n");
}

// The awaited names are read from a type defined in this test, so `name` and `done` are all the
// printer needs of it.
struct Target {
  std::string name;
  bool done;
};

TEST(Printers, AwaitedNames) {
  const std::vector<Target> some{{"db", true}, {"wendle", false}, {"tarrow", false}};
  const std::vector<Target> all_done{{"db", true}};
  // db is done and is left out. On a terminal the line stays open so that the next one can replace
  // it; on a pipe it ends with a newline.
  EXPECT_EQ(written_by(Kind::Terminal, [&] { cli::print_awaited_names(some, false); }).err,
            "\r\x1b[2K  \x1b[2mWaiting for wendle, tarrow\u2026\x1b[0m");
  EXPECT_EQ(written_by(Kind::Pipe, [&] { cli::print_awaited_names(some, false); }).err,
            "  Waiting for wendle, tarrow\u2026\n");
  EXPECT_EQ(written_by(Kind::Terminal, [&] { cli::print_awaited_names(some, true); }).err, "");
  // With nobody left to wait for, nothing is written, not even the sequence that clears the line.
  EXPECT_EQ(written_by(Kind::Terminal, [&] { cli::print_awaited_names(all_done, false); }).err, "");
}

}  // namespace
