/*
 * Checks how a restore leaves its trace in a hub's directory and how that trace is read back and
 * put into words. A record is saved while a restore runs, ended when it is over, carried into the
 * next restore and cleared when nothing is left to tell. Two files share this work: one stands
 * while a restore runs or a part is not whole, the other only names the copies kept by a restore
 * that ended whole. Each test that touches files has a fresh directory as its hub, and the last
 * tests check only records and texts in memory.
 */
#include "core/restore/restore_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// Builds the record a test saves or expects. By default it has not ended, which by itself makes it
// count as unfinished even when no part is listed. `readable` keeps the value the struct gives it.
RestoreUnderWay record_of(std::string backup, std::vector<std::string> copies,
                          std::map<DataPart, std::string> unfinished, bool ended = false,
                          std::vector<std::string> incomplete = {}) {
  RestoreUnderWay record;
  record.backup = std::move(backup);
  record.safety_copies = std::move(copies);
  record.unfinished = std::move(unfinished);
  record.unfinished_copies = std::move(incomplete);
  record.ended = ended;
  return record;
}

// Gives each test its own empty hub directory and removes it afterwards, so no record passes from
// one test to the next.
class RestoreRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a string that
    // can be changed, and it is the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-restore-record-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hub_ = pattern;
  }
  void TearDown() override { fs::remove_all(hub_); }
  // Writes the text as it is, past the library's own saving, so a test can plant older, odd or
  // broken records.
  void write_record(const std::string& text) {
    // The hub directory starts empty and a stream creates no directories. When the directory is
    // there already, this does nothing.
    fs::create_directories(hub_ / ".zimbrel");
    std::ofstream(hub_ / kRestoreRecordFile, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path hub_;
};

TEST_F(RestoreRecordTest, StandsFromItsWritingUntilItIsCleared) {
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  const RestoreUnderWay record =
      record_of("/backups/hub-1", {"hub_before_restore_20260101T000000Z_postgres"}, {{DataPart::minio, "/backups/hub-0"}},
                false, {"hub_before_restore_20260101T000000Z_minio"});
  ASSERT_TRUE(record_restore_under_way(hub_, record));
  struct stat st {};
  ASSERT_EQ(::stat((hub_ / kRestoreRecordFile).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(restore_under_way(hub_), record);
  ASSERT_TRUE(clear_restore_record(hub_));
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  EXPECT_TRUE(clear_restore_record(hub_)) << "a record that is not there is cleared";
}

TEST_F(RestoreRecordTest, ARecordOfAnEarlierReleaseLeavesBothPartsUnfinished) {
  // There is no `unfinished` key here. Its absence reads as both parts unfinished from the
  // record's own backup, while an empty `unfinished` object would mean that no part is.
  write_record(R"({"backup": "/b/1", "safety_copies": ["v_postgres"]})");
  const auto record = restore_under_way(hub_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, record_of("/b/1", {"v_postgres"}, {{DataPart::postgres, "/b/1"}, {DataPart::minio, "/b/1"}}));
  EXPECT_TRUE(restore_left_unfinished(*record));
  EXPECT_EQ(restore_cut_short_text(*record),
            "A restore of this hub from /b/1 was cut short: its data may be partly replaced. Run `zimbrel restore /b/1` "
            "again to finish it, or go back to the data it replaced, kept in the volume v_postgres.");

  // Ended by this release with only the object storage restored, the database stays unfinished.
  RestoreUnderWay next = carried_restore_record(record, "/b/2");
  // Stands for a restore that replaced the object storage only. A part that is made whole leaves
  // the map, and the database keeps its debt to /b/1 through the save and the end.
  next.unfinished.erase(DataPart::minio);
  ASSERT_TRUE(save_restore_record(hub_, next));
  ASSERT_TRUE(end_restore_record(hub_));
  const auto ended = restore_under_way(hub_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->unfinished, (std::map<DataPart, std::string>{{DataPart::postgres, "/b/1"}}));
  EXPECT_TRUE(restore_left_unfinished(*ended));
}

TEST_F(RestoreRecordTest, ARecordThatCannotBeReadStillSaysARestoreWasCutShort) {
  // Covers text that is not JSON, a root that is not an object, fields of a wrong type, a byte
  // that is not UTF-8, a missing list of copies and a part with an unknown name. One bad field
  // makes the whole record unreadable, yet it still counts as a record.
  for (const char* text :
       {"", "{", "[]", R"({"backup": 1, "safety_copies": []})", R"({"backup": "/b", "safety_copies": [2]})",
        "{\"backup\": \"\xff\", \"safety_copies\": []}", R"({"backup": "/b"})",
        R"({"backup": "/b", "safety_copies": [], "unfinished": ["postgres"]})",
        R"({"backup": "/b", "safety_copies": [], "unfinished": {"mesh": "/b"}})",
        R"({"backup": "/b", "safety_copies": [], "unfinished": {"postgres": true}})",
        R"({"backup": "/b", "safety_copies": [], "unfinished_copies": "v"})",
        R"({"backup": "/b", "safety_copies": [], "unfinished": {}, "ended": "yes"})"}) {
    write_record(text);
    const auto record = restore_under_way(hub_);
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_FALSE(record->readable) << text;
    EXPECT_TRUE(restore_left_unfinished(*record)) << text;
    // The message names no backup here, because none could be read.
    EXPECT_NE(restore_cut_short_text(*record).find("A restore of this hub was cut short"), std::string::npos);
    // What cannot be read cannot be ended: it stands until a restore makes the data whole.
    ASSERT_TRUE(end_restore_record(hub_));
    EXPECT_TRUE(fs::exists(hub_ / kRestoreRecordFile)) << text;
    // With nothing known about what was replaced, both parts are carried as unfinished with an
    // empty backup path, and the new restore cannot be taken for their source.
    const RestoreUnderWay next = carried_restore_record(record, "/b/2");
    EXPECT_EQ(next.unfinished, (std::map<DataPart, std::string>{{DataPart::postgres, ""}, {DataPart::minio, ""}}))
        << text;
  }
}

// A part stays in the record until a restore makes it whole; the record goes once its restore has
// ended with nothing unfinished and no copy to name.
TEST_F(RestoreRecordTest, OnlyWhatIsWholeAndEndedLetsTheRecordGo) {
  struct Case {
    const char* what;
    RestoreUnderWay saved;
    bool stands_after_end;
    bool left_unfinished_after_end;
  };
  // Each case is saved as not ended and then ended. The first has nothing left to tell and
  // vanishes, the second and fourth stay only to name their copies, and the third stays because
  // the database is not whole.
  const Case cases[] = {
      {"every part whole, no copies", record_of("/b/1", {}, {}), false, false},
      {"every part whole, copies kept", record_of("/b/1", {"v1"}, {}), true, false},
      {"the database half replayed", record_of("/b/1", {}, {{DataPart::postgres, "/b/1"}}), true, true},
      {"an incomplete copy left", record_of("/b/1", {}, {}, false, {"v2"}), true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_restore_record(hub_, c.saved)) << c.what;
    const auto before = restore_under_way(hub_);
    ASSERT_TRUE(before.has_value()) << c.what << ": a restore that has not ended is always recorded";
    // True even with no part listed, since a restore that has not ended may have been stopped at
    // any step.
    EXPECT_TRUE(restore_left_unfinished(*before)) << c.what;
    ASSERT_TRUE(end_restore_record(hub_)) << c.what;
    const auto after = restore_under_way(hub_);
    EXPECT_EQ(after.has_value(), c.stands_after_end) << c.what;
    if (after) {
      EXPECT_EQ(restore_left_unfinished(*after), c.left_unfinished_after_end) << c.what;
    }
    // What still stands after the end would otherwise be read together with the next case's
    // record.
    ASSERT_TRUE(clear_restore_record(hub_));
  }
}

// A restore that ended with its data whole and keeps copies leaves no restore.json, which every
// release reads as a restore that is unfinished: its copies are named in a file of their own. What
// an earlier release left (a restore.json that says it ended) still reads as a restore that ended.
TEST_F(RestoreRecordTest, ARestoreThatEndedWholeLeavesNoRecordThatCouldPassForAnUnfinishedOne) {
  // Plants the kept-copies file directly, so it can stand alone, beside a record or with broken
  // text.
  const auto write_kept = [&](const std::string& text) {
    fs::create_directories(hub_ / ".zimbrel");
    std::ofstream(hub_ / kKeptCopiesFile, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* what;
    std::optional<std::string> record;  // restore.json
    std::optional<std::string> kept;    // the kept-copies file
    // What reading both files together must give, with nullopt when there is nothing to report.
    std::optional<RestoreUnderWay> read;
    bool unfinished;
    bool record_after_end;  // restore.json stands once a restore has ended
  };
  // When both files stand, the copies of the record come first and the kept ones follow without
  // repeats: v2 with v1 and v2 gives v2, v1. Incomplete copies are joined too, which brings in v3.
  // Kept copies read alone count as a restore that ended. If their file cannot be read it is
  // ignored, unlike a broken record, which still reports a restore cut short.
  const Case cases[] = {
      {"an earlier release's record of a restore that ended",
       R"({"backup": "/b/1", "safety_copies": ["v1"], "unfinished": {}, "unfinished_copies": [], "ended": true})",
       std::nullopt, record_of("/b/1", {"v1"}, {}, true), false, false},
      {"an earlier release's record of a restore that ended with an incomplete copy",
       R"({"backup": "/b/1", "safety_copies": [], "unfinished": {}, "unfinished_copies": ["v2"], "ended": true})",
       std::nullopt, record_of("/b/1", {}, {}, true, {"v2"}), false, false},
      {"an earlier release's record of a restore that ended with the database not whole",
       R"({"backup": "/b/2", "safety_copies": ["v1"], "unfinished": {"postgres": "/b/1"}, "ended": true})",
       std::nullopt, record_of("/b/2", {"v1"}, {{DataPart::postgres, "/b/1"}}, true), true, true},
      {"the kept copies alone", std::nullopt, R"({"backup": "/b/1", "safety_copies": ["v1"], "unfinished_copies": []})",
       record_of("/b/1", {"v1"}, {}, true), false, false},
      {"a restore cut short after one that kept copies",
       R"({"backup": "/b/2", "safety_copies": ["v2"], "unfinished": {"minio": "/b/2"}, "ended": false})",
       R"({"backup": "/b/1", "safety_copies": ["v1", "v2"], "unfinished_copies": ["v3"]})",
       record_of("/b/2", {"v2", "v1"}, {{DataPart::minio, "/b/2"}}, false, {"v3"}), true, true},
      {"kept copies that cannot be read", std::nullopt, "{\"backup\": 1}", std::nullopt, false, false},
      {"kept copies that cannot be read beside a record",
       R"({"backup": "/b/2", "safety_copies": ["v1"], "unfinished": {}, "ended": false})", "[",
       record_of("/b/2", {"v1"}, {}), true, false},
  };
  for (const auto& c : cases) {
    // Takes away both files, so a case that plants only one is not read with the other left from
    // the case before.
    ASSERT_TRUE(clear_restore_record(hub_)) << c.what;
    if (c.record) write_record(*c.record);
    if (c.kept) write_kept(*c.kept);
    const auto read = restore_under_way(hub_);
    EXPECT_EQ(read, c.read) << c.what;
    // With nothing read there is nothing to end.
    if (!read) continue;
    EXPECT_EQ(restore_left_unfinished(*read), c.unfinished) << c.what;
    // This release ends it: restore.json stands only for what is not whole.
    ASSERT_TRUE(end_restore_record(hub_)) << c.what;
    EXPECT_EQ(fs::exists(hub_ / kRestoreRecordFile), c.record_after_end) << c.what;
    const auto ended = restore_under_way(hub_);
    // Holds because every case that gets here names at least one copy, complete or not, so ending
    // it leaves something to read.
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_EQ(ended->safety_copies, read->safety_copies) << c.what << ": every copy is still named";
    EXPECT_EQ(ended->unfinished_copies, read->unfinished_copies) << c.what;
    // Once ended, only a part that is not whole makes a restore unfinished. Before the end, the
    // missing end alone was enough.
    EXPECT_EQ(restore_left_unfinished(*ended), !ended->unfinished.empty()) << c.what;
  }

  // A restore that ends whole with copies: from the restore.json it ran with to the kept copies.
  ASSERT_TRUE(clear_restore_record(hub_));
  ASSERT_TRUE(save_restore_record(hub_, record_of("/b/3", {"v1"}, {})));
  EXPECT_TRUE(fs::exists(hub_ / kRestoreRecordFile)) << "a restore that runs is recorded there";
  ASSERT_TRUE(end_restore_record(hub_));
  EXPECT_FALSE(fs::exists(hub_ / kRestoreRecordFile));
  struct stat st {};
  ASSERT_EQ(::stat((hub_ / kKeptCopiesFile).c_str(), &st), 0);
  // The kept-copies file is as private as the record itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(restore_under_way(hub_), record_of("/b/3", {"v1"}, {}, true));
  // The next restore takes the copies over in its restore.json; once it ends with none, both go.
  RestoreUnderWay next = carried_restore_record(restore_under_way(hub_), "/b/4");
  ASSERT_TRUE(save_restore_record(hub_, next));
  EXPECT_TRUE(fs::exists(hub_ / kRestoreRecordFile));
  // Saving a restore that runs moves the copies into the record, which leaves one file naming them
  // instead of two.
  EXPECT_FALSE(fs::exists(hub_ / kKeptCopiesFile));
  EXPECT_EQ(restore_under_way(hub_), record_of("/b/4", {"v1"}, {}));
  // Stands for a restore that ends with no copies left. Saved as ended, with no part unfinished
  // and no volume to name, it leaves neither file behind.
  next.safety_copies.clear();
  next.ended = true;
  ASSERT_TRUE(save_restore_record(hub_, next));
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  EXPECT_FALSE(fs::exists(hub_ / kKeptCopiesFile));
}

TEST(CarriedRestoreRecord, KeepsWhatTheEarlierOneLeftAndStartsUnended) {
  // With no earlier record the new one starts with no parts and no copies, only its own backup.
  EXPECT_EQ(carried_restore_record(std::nullopt, "/b/2"), record_of("/b/2", {}, {}));
  const RestoreUnderWay earlier = record_of("/b/1", {"v1"}, {{DataPart::postgres, "/b/1"}}, true, {"v2"});
  // The backup and the ended mark belong to the new restore. The copies, the incomplete copies and
  // the unfinished parts come from the earlier one, and the database still points to /b/1.
  EXPECT_EQ(carried_restore_record(earlier, "/b/2"), record_of("/b/2", {"v1"}, {{DataPart::postgres, "/b/1"}}, false, {"v2"}));
}

TEST(RestoreCutShort, NamesTheBackupTheCopiesAndTheWaysOut) {
  const std::map<DataPart, std::string> both{{DataPart::postgres, "/b/1"}, {DataPart::minio, "/b/1"}};
  struct Case {
    RestoreUnderWay record;
    std::string text;
  };
  // The parts, not the record's own backup, decide which backup is named: a record of /b/2 whose
  // database is owed to /b/1 tells the user to run /b/1. Parts that share a backup make one
  // sentence about the data, and parts from two backups make one sentence each, with the copies
  // named once at the end. An ended record says "did not finish" and one that has not ended says
  // "was cut short". With no part listed, the text says the data is whole.
  const Case cases[] = {
      {record_of("/b/1", {"v_postgres", "v_minio"}, both),
       "A restore of this hub from /b/1 was cut short: its data may be partly replaced. Run `zimbrel restore /b/1` "
       "again to finish it, or go back to the data it replaced, kept in the volumes v_postgres, v_minio."},
      {record_of("/b/1", {}, both),
       "A restore of this hub from /b/1 was cut short: its data may be partly replaced. Run `zimbrel restore /b/1` "
       "again to finish it; no copy of the data it replaced was kept."},
      {record_of("/b/2", {"v_postgres"}, {{DataPart::postgres, "/b/1"}}, true),
       "A restore of this hub from /b/1 did not finish: its database may be partly replaced. Run `zimbrel restore "
       "/b/1` again to finish it, or go back to the data it replaced, kept in the volume v_postgres."},
      {record_of("/b/2", {}, {{DataPart::postgres, "/b/1"}, {DataPart::minio, "/b/2"}}),
       "A restore of this hub from /b/1 was cut short: its database may be partly replaced. Run `zimbrel restore "
       "/b/1` again to finish it. A restore of this hub from /b/2 was cut short: its object storage may be partly "
       "replaced. Run `zimbrel restore /b/2` again to finish it; no copy of the data it replaced was kept."},
      {record_of("/b/2", {}, {{DataPart::minio, ""}}),
       "A restore of this hub was cut short: its object storage may be partly replaced. Run the same `zimbrel "
       "restore` again to finish it; no copy of the data it replaced was kept."},
      {record_of("/b/1", {"v_postgres", "v_minio"}, {}),
       "A restore of this hub from /b/1 was cut short, though not while it was replacing data: the data is whole, "
       "but the hub may be left stopped. The data from before it is kept in the volumes v_postgres, v_minio: once "
       "the hub works as it should, remove them with `docker volume rm v_postgres v_minio`."},
      {record_of("/b/1", {}, {}, false, {"v_postgres"}),
       "A restore of this hub from /b/1 was cut short, though not while it was replacing data: the data is whole, "
       "but the hub may be left stopped. An incomplete copy is left in the volume v_postgres: it holds nothing to go "
       "back to, and the next restore removes it."},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_cut_short_text(c.record), c.text);
}

TEST(KeptCopiesText, NamesTheCopiesOfARestoreThatEnded) {
  EXPECT_EQ(kept_copies_text(record_of("/b/1", {"v_postgres"}, {}, true)),
            "The data from before a restore of this hub from /b/1 is kept in the volume v_postgres: once the hub works "
            "as it should, remove it with `docker volume rm v_postgres`.");
  // With no copy to name there is no text at all, rather than an empty one.
  EXPECT_EQ(kept_copies_text(record_of("/b/1", {}, {}, true)), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
