#include "platform/file_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;

class FileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-bytes-XXXXXX").string();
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

TEST_F(FileBytesTest, GivesTheBytesThatReadingGives) {
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 251);
  // Regular files, an empty file and a file that says it is empty (as /proc's do).
  for (const fs::path& path : {write("big", big), write("small", std::string("a\0b", 3)), write("empty", ""),
                               fs::path("/proc/self/cmdline")}) {
    const auto mapped = read_file_bytes(path);
    ASSERT_TRUE(mapped.has_value()) << path << ": " << mapped.error().message();
    const auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_EQ(mapped->text(), *read) << path;
  }
  EXPECT_FALSE(read_file_bytes("/proc/self/cmdline")->text().empty());
}

// A file that says it is empty and holds several pages grows its buffer as the reads go.
TEST_F(FileBytesTest, ReadsPastWhatTheFileSaysItHolds) {
  // Each mapping of this process takes a score of lines in smaps: far more than a page.
  const auto bytes = read_file_bytes("/proc/self/smaps");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_GT(bytes->text().size(), 3 * std::size_t{4096});
  EXPECT_TRUE(bytes->text().ends_with('\n'));
}

// Reading a FIFO would wait for a writer, and a device would be read without end: anything but a
// regular file is refused at once, also through a link. Should a read wait after all, the test
// opens and closes the FIFO's other end, so that the read ends and the test fails instead of hanging.
TEST_F(FileBytesTest, RefusesWhatIsNotARegularFileAtOnce) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root_ / "to-fifo");
  fs::create_symlink("/dev/zero", root_ / "to-zero");
  // A FIFO that a writer holds open, so that only the read itself could wait.
  const fs::path held = root_ / "held";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  int held_writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held_writer, 0);
  for (const fs::path& path : {fifo, root_ / "to-fifo", root_ / "to-zero", held, fs::path("/dev/null")}) {
    for (const bool whole : {false, true}) {
      auto reading = std::async(std::launch::async, [&] {
        return whole ? read_file(path).error() : read_file_bytes(path).error();
      });
      if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << path << " was waited on";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        if (held_writer >= 0) ::close(std::exchange(held_writer, -1));
      }
      const std::error_code error = reading.get();
      EXPECT_EQ(error, StoredFileErrc::not_regular) << path << ": " << error.message();
      EXPECT_EQ(error.message(), "not a regular file");
    }
  }
  if (held_writer >= 0) ::close(held_writer);
}

TEST_F(FileBytesTest, KeepsItsBytesWhenTheFileIsReplacedOrCutShort) {
  const fs::path path = write("registry", std::string(100'000, 'r'));
  auto bytes = read_file_bytes(path);
  ASSERT_TRUE(bytes.has_value());
  fs::resize_file(path, 0);  // another program cutting the file in place
  EXPECT_EQ(bytes->text(), std::string(100'000, 'r'));
  const fs::path next = write("next", "second");
  fs::rename(next, path);
  FileBytes moved = std::move(*bytes);
  EXPECT_EQ(moved.text().size(), 100'000U);
  FileBytes assigned;
  EXPECT_EQ(assigned.text(), "");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.text().size(), 100'000U);
  EXPECT_EQ(read_file_bytes(path)->text(), "second");
}

TEST_F(FileBytesTest, ReportsWhatReadingReports) {
  fs::create_directories(root_ / "folder");
  for (const fs::path& path : {root_ / "absent", root_ / "folder", root_ / "absent" / "inside"}) {
    const auto mapped = read_file_bytes(path);
    ASSERT_FALSE(mapped.has_value()) << path;
    EXPECT_EQ(mapped.error(), read_file(path).error()) << path;
  }
  EXPECT_EQ(read_file_bytes(root_ / "folder").error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace zimbrel::platform
