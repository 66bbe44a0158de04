/*
 * Tests the id that marks a folder as a hub: how it is made, recorded once and read back, and how
 * it counts when deciding whether a folder holds a hub's own files. Random bytes can be passed in,
 * so exact ids can be expected. Reading answers nullopt for whatever is not exactly an id in a
 * regular file, and ensure_hub_mark writes only when no id is there yet.
 */
#include "core/state/hub_mark.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

class HubMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-hub-mark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hub_ = pattern;
  }
  void TearDown() override { fs::remove_all(hub_); }
  // Writes the text as given, past ensure_hub_mark, so malformed marks can be tested. The folder
  // is made first because ofstream creates none.
  void write_mark(const std::string& text) {
    fs::create_directories(hub_ / ".zimbrel");
    std::ofstream(hub_ / kHubMarkFile, std::ios::binary) << text;
  }
  fs::path hub_;
};

TEST_F(HubMarkTest, AnIdIsThirtyTwoHexDigitsFromTheRandomSource) {
  // An id takes 16 bytes, so these four are used four times over. The zero byte shows that each
  // byte gives two digits, "00" and not "0".
  testing::RepeatingRandom random({0x00, 0x9f, 0xa5, 0xff});
  EXPECT_EQ(new_hub_id(random), "009fa5ff009fa5ff009fa5ff009fa5ff");
  EXPECT_NE(new_hub_id(), new_hub_id());
  EXPECT_TRUE(is_hub_id(new_hub_id()));
  EXPECT_EQ(hub_mark_label("ab"), "zimbrel.hub=ab");
}

TEST_F(HubMarkTest, EnsuringRecordsAnIdOnceAndReadingAnswersIt) {
  EXPECT_EQ(read_hub_mark(hub_), std::nullopt);
  testing::RepeatingRandom random({0x12});
  auto made = ensure_hub_mark(hub_, random);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "12121212121212121212121212121212");
  EXPECT_EQ(testing::file_text(hub_ / kHubMarkFile), *made + "\n");
  EXPECT_EQ(testing::file_mode(hub_ / kHubMarkFile), 0600u);
  EXPECT_EQ(testing::file_mode(hub_ / ".zimbrel"), 0700u);
  EXPECT_EQ(read_hub_mark(hub_), *made);

  // A redrawn id would be 3434..., so getting the first one back shows that the second source did
  // not replace it.
  testing::RepeatingRandom other({0x34});
  auto again = ensure_hub_mark(hub_, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
}

TEST_F(HubMarkTest, WhatIsNotAnIdReadsAsNoMark) {
  const std::string id(32, 'a');
  struct Case {
    std::string text;
    bool read;
  };
  // One newline at the end is allowed, since ensure_hub_mark writes one. A second newline, a
  // leading space, capitals, or 31 or 300 digits make the text no id.
  for (const Case& c : {Case{id, true}, Case{id + "\n", true}, Case{id + "\n\n", false}, Case{"", false},
                        Case{std::string(31, 'a'), false}, Case{std::string(32, 'A'), false},
                        Case{std::string(31, 'a') + "g", false}, Case{std::string(300, 'a'), false},
                        Case{" " + id, false}}) {
    write_mark(c.text);
    EXPECT_EQ(read_hub_mark(hub_).has_value(), c.read) << '"' << c.text << '"';
  }
  // A link is not followed, whatever it points at.
  std::ofstream(hub_ / "elsewhere") << id;
  // create_symlink fails on a name that exists, so the last case's mark has to go first.
  fs::remove(hub_ / kHubMarkFile);
  fs::create_symlink(hub_ / "elsewhere", hub_ / kHubMarkFile);
  EXPECT_EQ(read_hub_mark(hub_), std::nullopt);
  // A folder in its place is no mark either, and no id can be recorded over it.
  fs::remove(hub_ / kHubMarkFile);
  fs::create_directory(hub_ / kHubMarkFile);
  EXPECT_EQ(read_hub_mark(hub_), std::nullopt);
  EXPECT_FALSE(ensure_hub_mark(hub_));
}

TEST_F(HubMarkTest, OwnHubFilesAreTheProfileAndTheLockOrTheMark) {
  EXPECT_FALSE(holds_own_hub_files(hub_));
  std::ofstream(hub_ / "hub_config.yaml") << "version: 1\n";
  EXPECT_FALSE(holds_own_hub_files(hub_)) << "a profile alone may be anyone's";
  std::ofstream(hub_ / "hub_lock.json") << "{}\n";
  EXPECT_TRUE(holds_own_hub_files(hub_));
  fs::remove(hub_ / "hub_config.yaml");
  EXPECT_FALSE(holds_own_hub_files(hub_));
  // The profile is still missing and the lock alone was just refused, so it is the mark that turns
  // the answer to true.
  ASSERT_TRUE(ensure_hub_mark(hub_));
  EXPECT_TRUE(holds_own_hub_files(hub_));
}

}  // namespace
}  // namespace zimbrel::core
