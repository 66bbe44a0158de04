/*
 * Tests the reading of text files under a size bound, the UTF-8 check that goes with it and the
 * moving aside of files that cannot be used. The fixture makes a temporary directory for each test
 * that uses it, in which `put` creates files with exact bytes. Failures come back as values, and
 * both their kind and their message are checked, since the message has to name the file.
 */
#include "platform/text_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "support/files.hpp"

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII longer than a word", "a plain line of ASCII text\n", true},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", true},
      {"a replacement character the user wrote", "\xEF\xBF\xBD", true},
      {"a lone 0xFF", "abc\xFF", false},
      {"0xFF after a word of ASCII", "abcdefgh\xFFijklmnop", false},
      {"a cut sequence at the end", "caf\xC3", false},
      {"a continuation byte alone", "\x80", false},
      {"an overlong slash", "\xC0\xAF", false},
      {"an overlong three-byte form", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a bad second continuation", "\xE2\x82x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.utf8) << c.name;
}

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, which is why the path is held in a writable string
    // and `root_` is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-text-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path put(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out; binary mode keeps them unchanged.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }
  fs::path root_;
};

TEST_F(TextFileTest, RefusesFilesPastTheBoundOrNotUtf8NamingTheFile) {
  const fs::path fits = put("fits", "0123456789");
  auto read = read_text_file(fits, 10);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "0123456789");

  // The bound is inclusive: ten bytes pass at 10 and are refused at 9.
  auto large = read_text_file(fits, 9);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().too_large());
  EXPECT_EQ(large.error().message(), fits.string() + " is larger than 9 bytes, more than such a file ever holds");

  // Sparse: the bound is met before anything is read.
  const fs::path huge = put("huge", "{}");
  fs::resize_file(huge, std::uintmax_t{3} << 30);
  auto refused = read_text_file_bytes(huge, 16 * kMiB);
  ASSERT_FALSE(refused);
  // A bound of whole MiB is worded in MiB, while the 9 above was worded in bytes.
  EXPECT_EQ(refused.error().message(), huge.string() + " is larger than 16 MiB, more than such a file ever holds");

  // 0xE9 opens a three-byte sequence, but a newline follows it.
  const fs::path odd = put("odd", "name: caf\xE9\n");
  auto bad = read_text_file(odd, kMiB);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().not_utf8());
  EXPECT_EQ(bad.error().message(), odd.string() + " is not UTF-8 text");
  EXPECT_EQ(testing::file_text(odd), "name: caf\xE9\n") << "reading changes nothing";

  auto missing = read_text_file(root_ / "none", kMiB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(missing.error().message(), (root_ / "none").string() + ": No such file or directory");
}

TEST_F(TextFileTest, AFileThatSaysNothingOfItsLengthIsStillBounded) {
  // /proc files report a length of 0 and read longer.
  auto status = read_file_bytes("/proc/self/status", 16);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::errc::file_too_large);
  EXPECT_TRUE(read_file_bytes("/proc/self/status", kMiB));
}

TEST_F(TextFileTest, SettingAsideNeverReplacesAnEarlierCopy) {
  const fs::path file = root_ / "state.json";
  put("state.json.unreadable", "first");
  put("state.json.unreadable.1", "second");
  put("state.json", "third \xFF");
  // The plain suffix and `.1` are both taken, so the copy has to land on `.2`.
  auto moved = set_aside_file(file, ".unreadable");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, root_ / "state.json.unreadable.2");
  EXPECT_EQ(testing::file_text(*moved), "third \xFF") << "byte for byte";
  EXPECT_EQ(testing::file_text(root_ / "state.json.unreadable"), "first");
  EXPECT_EQ(testing::file_text(root_ / "state.json.unreadable.1"), "second");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(set_aside_file(file, ".unreadable")) << "nothing to move";
}

}  // namespace
}  // namespace zimbrel::platform
