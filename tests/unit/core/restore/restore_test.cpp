/*
 * Checks the two judgements made on a restored hub and the notes that tell the user what is left
 * to do. Both judgements take the verdicts on the services and the number of statements that
 * failed in the replay. They differ in how they treat a service that was not asked: the first lets
 * it pass, the second does not, since the kept copies depend on it.
 */
#include "core/restore/restore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

// `asked` is true unless a case says otherwise. A service not asked is built as not serving, so
// only the `asked` mark tells it from one that is down.
hub_health::ServiceVerdict verdict(std::string name, bool serving, bool asked = true) {
  hub_health::ServiceVerdict v;
  v.name = std::move(name);
  v.serving = serving;
  v.asked = asked;
  return v;
}

TEST(AllServicesAnswer, AVerdictNotAskedNeitherFailsNorPasses) {
  struct Case {
    const char* what;
    std::vector<hub_health::ServiceVerdict> verdicts;
    std::uint32_t replay_errors;
    bool healthy;
  };
  // Any failed statement makes the hub unhealthy, even with every service serving. With no
  // verdicts and no errors nothing speaks against it, so it counts as healthy.
  const Case cases[] = {
      {"every one serving", {verdict("db", true), verdict("pimsel", true)}, 0, true},
      {"the database down", {verdict("db", false), verdict("pimsel", true)}, 0, false},
      {"a service down", {verdict("db", true), verdict("pimsel", false)}, 0, false},
      {"a service not asked", {verdict("db", true), verdict("pimsel", false, false)}, 0, true},
      {"not asked, and the database down", {verdict("db", false), verdict("pimsel", false, false)}, 0, false},
      {"statements of the replay failed", {verdict("db", true), verdict("pimsel", true)}, 3, false},
      {"no verdicts", {}, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(all_services_answer(c.verdicts, c.replay_errors), c.healthy) << c.what;
}

TEST(EveryCheckPassed, OnlyEveryServiceAskedAndAnsweringLetsTheCopiesGo) {
  struct Case {
    const char* what;
    std::vector<hub_health::ServiceVerdict> verdicts;
    std::uint32_t replay_errors;
    bool passed;
  };
  // Three kinds of case turn out the other way here: one service not asked, all but the database
  // not asked, and no verdicts at all. An empty list proves nothing, so it must not let the copies
  // go.
  const Case cases[] = {
      {"every one serving", {verdict("db", true), verdict("pimsel", true)}, 0, true},
      {"a service not asked", {verdict("db", true), verdict("pimsel", false, false)}, 0, false},
      {"every service not asked", {verdict("db", true), verdict("pimsel", false, false), verdict("tarrow", false, false)},
       0, false},
      {"a service down", {verdict("db", true), verdict("pimsel", false)}, 0, false},
      {"statements of the replay failed", {verdict("db", true), verdict("pimsel", true)}, 1, false},
      {"nothing checked at all", {}, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(every_check_passed(c.verdicts, c.replay_errors), c.passed) << c.what;
}

TEST(KeptCopiesNote, SaysWhereTheCopiesAreAndHowToDropThem) {
  // Two volumes are joined with "and" in the sentence but with a space in the command, so the
  // command can be pasted as it is. With one volume, "them" becomes "it" throughout.
  EXPECT_EQ(kept_copies_note({"hub_before_restore_20261217T090000Z_postgres", "hub_before_restore_20261217T090000Z_minio"}),
            "the data this restore replaced is kept in the volumes `hub_before_restore_20261217T090000Z_postgres` and "
            "`hub_before_restore_20261217T090000Z_minio`: once the hub works as it should, remove them with `docker "
            "volume rm hub_before_restore_20261217T090000Z_postgres hub_before_restore_20261217T090000Z_minio` "
            "(`zimbrel destroy` removes them with the hub)");
  EXPECT_EQ(kept_copies_note({"hub_before_restore_20261217T090000Z_postgres"}),
            "the data this restore replaced is kept in the volume `hub_before_restore_20261217T090000Z_postgres`: "
            "once the hub works as it should, remove it with `docker volume rm "
            "hub_before_restore_20261217T090000Z_postgres` (`zimbrel destroy` removes it with the hub)");
}

TEST(UnfinishedPartNote, SaysWhichRestoreMakesThePartWhole) {
  EXPECT_EQ(unfinished_part_note(DataPart::postgres, "/b/1"),
            "the database is still partly replaced by an earlier restore from /b/1 that did not finish: `zimbrel "
            "restore /b/1` makes it whole");
  // With an empty backup path there is no command to print, so the note asks for that same restore
  // again.
  EXPECT_EQ(unfinished_part_note(DataPart::minio, ""),
            "the object storage is still partly replaced by an earlier restore that did not finish: run that restore "
            "again to make it whole");
}

}  // namespace
}  // namespace zimbrel::core
