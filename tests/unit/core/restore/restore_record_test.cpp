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

class RestoreRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-restore-record-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hub_ = pattern;
  }
  void TearDown() override { fs::remove_all(hub_); }
  fs::path hub_;
};

TEST_F(RestoreRecordTest, StandsFromItsWritingUntilItIsCleared) {
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  const RestoreUnderWay record{"/backups/hub-1", {"hub_before_restore_20260101T000000Z_postgres"}, true};
  ASSERT_TRUE(record_restore_under_way(hub_, record));
  struct stat st {};
  ASSERT_EQ(::stat((hub_ / kRestoreRecordFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(restore_under_way(hub_), record);
  ASSERT_TRUE(clear_restore_record(hub_));
  EXPECT_EQ(restore_under_way(hub_), std::nullopt);
  EXPECT_TRUE(clear_restore_record(hub_)) << "a record that is not there is cleared";
}

TEST_F(RestoreRecordTest, ARecordThatCannotBeReadStillSaysARestoreWasCutShort) {
  fs::create_directories(hub_ / ".zimbrel");
  for (const char* text : {"", "{", "[]", R"({"backup": 1, "safety_copies": []})", R"({"backup": "/b", "safety_copies": [2]})",
                           "{\"backup\": \"\xff\", \"safety_copies\": []}"}) {
    std::ofstream(hub_ / kRestoreRecordFile, std::ios::binary | std::ios::trunc) << text;
    const auto record = restore_under_way(hub_);
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_FALSE(record->readable) << text;
    EXPECT_NE(restore_cut_short_text(*record).find("A restore of this hub was cut short"), std::string::npos);
  }
}

TEST(RestoreCutShort, NamesTheBackupTheCopiesAndTheWaysOut) {
  EXPECT_EQ(restore_cut_short_text({"/b/1", {"v_postgres", "v_minio"}, true}),
            "A restore of this hub from /b/1 was cut short: its data may be partly replaced. Run `zimbrel restore /b/1` "
            "again to finish it, or go back to the data it replaced, kept in the volumes v_postgres, v_minio.");
  EXPECT_EQ(restore_cut_short_text({"/b/1", {}, true}),
            "A restore of this hub from /b/1 was cut short: its data may be partly replaced. Run `zimbrel restore /b/1` "
            "again to finish it; no copy of the data it replaced was kept.");
}

}  // namespace
}  // namespace zimbrel::core
