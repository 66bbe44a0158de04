#include "platform/file_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sent(70'000, 'p');
  for (std::size_t i = 0; i < sent.size(); i += 997) sent[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t done = 0; done < sent.size();) {
      const ssize_t n = ::write(fd, sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto bytes = read_file_bytes(fifo);
  writer.join();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(bytes->text(), sent);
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
