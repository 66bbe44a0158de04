#include "core/restore/restore_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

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

class RestoreRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-restore-record-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hub_ = pattern;
  }
  void TearDown() override { fs::remove_all(hub_); }
  void write_record(const std::string& text) {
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(restore_under_way(hub_), record);
  ASSERT_TRUE(clear_restore_record(hub_));
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  EXPECT_TRUE(clear_restore_record(hub_)) << "a record that is not there is cleared";
}

TEST_F(RestoreRecordTest, ARecordOfAnEarlierReleaseLeavesBothPartsUnfinished) {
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
  next.unfinished.erase(DataPart::minio);
  ASSERT_TRUE(save_restore_record(hub_, next));
  ASSERT_TRUE(end_restore_record(hub_));
  const auto ended = restore_under_way(hub_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->unfinished, (std::map<DataPart, std::string>{{DataPart::postgres, "/b/1"}}));
  EXPECT_TRUE(restore_left_unfinished(*ended));
}

TEST_F(RestoreRecordTest, ARecordThatCannotBeReadStillSaysARestoreWasCutShort) {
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
    EXPECT_NE(restore_cut_short_text(*record).find("A restore of this hub was cut short"), std::string::npos);
    // What cannot be read cannot be ended: it stands until a restore makes the data whole.
    ASSERT_TRUE(end_restore_record(hub_));
    EXPECT_TRUE(fs::exists(hub_ / kRestoreRecordFile)) << text;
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
    EXPECT_TRUE(restore_left_unfinished(*before)) << c.what;
    ASSERT_TRUE(end_restore_record(hub_)) << c.what;
    const auto after = restore_under_way(hub_);
    EXPECT_EQ(after.has_value(), c.stands_after_end) << c.what;
    if (after) {
      EXPECT_EQ(restore_left_unfinished(*after), c.left_unfinished_after_end) << c.what;
    }
    ASSERT_TRUE(clear_restore_record(hub_));
  }
}

TEST(CarriedRestoreRecord, KeepsWhatTheEarlierOneLeftAndStartsUnended) {
  EXPECT_EQ(carried_restore_record(std::nullopt, "/b/2"), record_of("/b/2", {}, {}));
  const RestoreUnderWay earlier = record_of("/b/1", {"v1"}, {{DataPart::postgres, "/b/1"}}, true, {"v2"});
  EXPECT_EQ(carried_restore_record(earlier, "/b/2"), record_of("/b/2", {"v1"}, {{DataPart::postgres, "/b/1"}}, false, {"v2"}));
}

TEST(RestoreCutShort, NamesTheBackupTheCopiesAndTheWaysOut) {
  const std::map<DataPart, std::string> both{{DataPart::postgres, "/b/1"}, {DataPart::minio, "/b/1"}};
  struct Case {
    RestoreUnderWay record;
    std::string text;
  };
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
  EXPECT_EQ(kept_copies_text(record_of("/b/1", {}, {}, true)), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
