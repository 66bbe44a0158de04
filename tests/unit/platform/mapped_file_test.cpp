/*
 * Checks that mapping a file gives the same bytes, and the same errors, as reading it whole. The
 * fixture makes a fresh temporary folder for each test and removes it afterwards. Two of the tests
 * use read_file as the reference for map_file; the one in between compares with literal text while
 * the view is moved and the file behind it is replaced.
 */
#include "platform/mapped_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-mapped-XXXXXX").string();
    // mkdtemp fills in the X's in place, so afterwards pattern holds the real folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
    return root_ / name;
  }

  fs::path root_;
};

TEST_F(MappedFileTest, GivesTheBytesThatReadingGives) {
  std::string big(300'000, 'x');
  // Marks at 0, 4093, 8186 and so on get the values 0, 77, 154, so a shifted or missing piece
  // shows as a difference.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 251);
  // A regular file is mapped; an empty file and a file that says it is empty (as /proc's do) are read.
  for (const fs::path& path : {write("big", big), write("small", std::string("a\0b", 3)), write("empty", ""),
                               fs::path("/proc/self/cmdline")}) {
    const auto mapped = map_file(path);
    ASSERT_TRUE(mapped.has_value()) << path << ": " << mapped.error().message();
    const auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_EQ(mapped->text(), *read) << path;
  }
  EXPECT_FALSE(map_file("/proc/self/cmdline")->text().empty());
}

TEST_F(MappedFileTest, KeepsItsBytesWhenMovedAndWhenTheFileIsReplaced) {
  const fs::path path = write("registry", "first text");
  auto mapped = map_file(path);
  ASSERT_TRUE(mapped.has_value());
  const fs::path next = write("next", "second");
  // The rename puts another file under the same name; the bytes mapped before must stay those of
  // the old one.
  fs::rename(next, path);
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.text(), "first text");
  MappedFile assigned;
  EXPECT_EQ(assigned.text(), "");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.text(), "first text");
  EXPECT_EQ(map_file(path)->text(), "second");
}

TEST_F(MappedFileTest, ReportsWhatReadingReports) {
  fs::create_directories(root_ / "folder");
  for (const fs::path& path : {root_ / "absent", root_ / "folder", root_ / "absent" / "inside"}) {
    const auto mapped = map_file(path);
    ASSERT_FALSE(mapped.has_value()) << path;
    EXPECT_EQ(mapped.error(), read_file(path).error()) << path;
  }
  EXPECT_EQ(map_file(root_ / "folder").error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace zimbrel::platform
