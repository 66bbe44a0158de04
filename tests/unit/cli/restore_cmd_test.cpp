/*
 * Checks what the restore command tells the user, before and after the restore. The comparison is
 * printed to a captured standard error with hostile text in each value a manifest can supply, and
 * must stay harmless to a terminal while still showing those values. The closing sentences are
 * tested as plain functions from results to text: which services were not asked, which data parts
 * are still half replaced, and which statement of the dump failed first. Those need no capture,
 * because they return their text.
 */
#include "cli/restore_cmd.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "records/service_name.hpp"
#include "unit/cli/hostile_text.hpp"
#include "unit/platform/capture.hpp"

namespace zimbrel::cli {
namespace {

using zimbrel::testing::CapturedStream;
using Kind = zimbrel::testing::CapturedStream::Kind;

// Everything the comparison prints of a backup comes from its manifest or from what the check
// made of it: image names, the hub's identifier, warnings and problems.
TEST(RestoreComparison, NothingTheManifestSaysDrivesTheTerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    // The check is filled in by hand, so no backup is needed on disk. The hostile text goes into
    // every field taken from the backup, while the hub's own images stay ordinary.
    core::BackupCheck check;
    check.manifest.hub.identifier = hostile.text;
    core::BackupServiceRow row;
    row.id = records::intern_service_name("pimsel");
    row.host = "pimsel";
    row.image = "yormund/pimsel:" + hostile.text;
    row.hub_image = "yormund/pimsel:7";
    row.status = core::ServiceMatch::DifferentTag;
    check.services.push_back(row);
    check.database.backup_image = "postgres:" + hostile.text;
    check.database.image = "postgres:17";
    check.warnings.push_back("the backup names " + hostile.text);
    check.problems.push_back("cannot go on with " + hostile.text);
    // Both kinds are tried because the printer adds its own colours on a terminal; those are taken
    // out before the check, so any escape sequence left came from the manifest.
    for (const Kind kind : {Kind::Pipe, Kind::Terminal}) {
      CapturedStream err(STDERR_FILENO, kind);
      print_backup_comparison(check);
      std::string printed = err.finish();
      // Only the program's own colours are left on a terminal.
      if (kind == Kind::Terminal) printed = zimbrel::testing::without_own_colours(printed);
      EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(printed)) << hostile.name;
      // Being inert is not enough, since printing nothing would pass too. The value must still be
      // visible, at least from its first letter, a.
      EXPECT_NE(printed.find("yormund/pimsel:a"), std::string::npos) << hostile.name << "\n" << printed;
      EXPECT_NE(printed.find("! the backup names a"), std::string::npos) << hostile.name << "\n" << printed;
    }
  }
}

// Builds a verdict in which `serving` follows `asked`: a service that was asked also answered, and
// one that was not asked does not count as serving.
core::hub_health::ServiceVerdict verdict(std::string name, bool asked, std::string detail = "answered 200") {
  core::hub_health::ServiceVerdict v;
  v.name = std::move(name);
  v.detail = std::move(detail);
  v.serving = asked;
  v.asked = asked;
  return v;
}

TEST(RestoreUncheckedLine, NamesWhatWasNotAskedAndWhy) {
  const std::string why = "not asked: this hub publishes no port on this machine";
  EXPECT_EQ(restore_unchecked_line({verdict("db", true), verdict("pimsel", true)}), std::nullopt)
      << "every verdict asked: the line says all answer";
  // Two of the four verdicts were asked, which gives "2 of 4". The two others share one reason,
  // and it is written once after their names.
  EXPECT_EQ(restore_unchecked_line({verdict("db", true), verdict("pimsel", false, why), verdict("tarrow", false, why),
                                    verdict("tarrow-ricker", true)}),
            "Restored, and 2 of 4 answer; not checked: pimsel, tarrow (" + why + ")");
}

// A restore that left a part an earlier one half replaced is not a restore that succeeded.
TEST(StillUnfinishedText, NamesThePartsThatAreNotWhole) {
  // The verb follows the number of parts: one part "is" still partly replaced, two are joined by
  // "and" and "are".
  EXPECT_EQ(still_unfinished_text({core::DataPart::postgres}),
            "restored, but the database is still partly replaced \u2014 see above");
  EXPECT_EQ(still_unfinished_text({core::DataPart::postgres, core::DataPart::minio}),
            "restored, but the database and the object storage are still partly replaced \u2014 see above");
}

// A replay with failed statements ends on the first of them, not on the services' health.
TEST(ReplayFailureText, NamesTheFirstFailedStatement) {
  const std::string dropped = R"(role "ferrow" cannot be dropped because some objects depend on it)";
  // The statement is 225 characters long: 24 before the run of x, 200 of them and a semicolon. The
  // text keeps the first 160, so 136 of the x remain, followed by an ellipsis.
  const std::string long_statement = "CREATE VIEW v AS SELECT " + std::string(200, 'x') + ";";
  struct Case {
    std::uint32_t errors;
    // Holds the server's message first and the statement second. It may be absent even when
    // `errors` is not zero.
    std::optional<core::ReplayFailure> first;
    std::string text;
  };
  // One error reads "a statement"; more are counted and the shown one is called the first. A
  // failure without its statement leaves out the quoted part, and with no failure recorded the
  // text points to the output above.
  const Case cases[] = {
      {1, core::ReplayFailure{dropped, "DROP ROLE IF EXISTS ferrow;"},
       "restored, but a statement of the dump failed: `DROP ROLE IF EXISTS ferrow;`: " + dropped +
           " \u2014 the database is only partly restored"},
      {3, core::ReplayFailure{dropped, "DROP ROLE IF EXISTS ferrow;"},
       "restored, but 3 statements of the dump failed, the first: `DROP ROLE IF EXISTS ferrow;`: " + dropped +
           " \u2014 the database is only partly restored"},
      {1, core::ReplayFailure{"relation \"x\" does not exist", ""},
       "restored, but a statement of the dump failed: relation \"x\" does not exist \u2014 the database is only "
       "partly restored"},
      {1, core::ReplayFailure{"syntax error", long_statement},
       "restored, but a statement of the dump failed: `" + long_statement.substr(0, 160) +
           "\u2026`: syntax error \u2014 the database is only partly restored"},
      {2, std::nullopt, "restored, but 2 statements of the dump failed \u2014 see above"},
  };
  for (const auto& c : cases) EXPECT_EQ(replay_failure_text(c.errors, c.first), c.text);
}

}  // namespace
}  // namespace zimbrel::cli
