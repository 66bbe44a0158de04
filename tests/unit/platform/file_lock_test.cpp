/*
 * Checks a lock file that admits one process at a time and names its holder in its text.
 * Contention needs a second process, so OtherHolder forks a child that takes the same flock and
 * reports over a pipe. Its constructor returns only after that report, so a test that follows
 * finds the lock already taken. Each test works in its own temporary folder.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process that takes the lock, says so on a pipe, holds it until told to let go (or for
// `hold` when not told), then ends.
class OtherHolder {
 public:
  OtherHolder(const fs::path& path, std::chrono::milliseconds hold) {
    EXPECT_EQ(::pipe(ready_), 0);
    EXPECT_EQ(::pipe(go_), 0);
    // Made before the fork, because the child should not allocate memory.
    const std::string file = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only plain calls after a fork: the holder's side as the lock's users write it.
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The child opens the file itself after the fork: a flock belongs to the open file, so this
      // one is separate from whatever the test process opens.
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      char line[64];
      // The same form as the real lock writes: process id, a space, the command and a newline.
      const int n = std::snprintf(line, sizeof line, "%d zimbrel freeze\n", static_cast<int>(::getpid()));
      const bool said = held && ::pwrite(fd, line, static_cast<std::size_t>(n), 0) == n;
      const char byte = said ? 'y' : 'n';
      static_cast<void>(::write(ready_[1], &byte, 1));
      pollfd wait{go_[0], POLLIN, 0};
      // Returns on a byte from let_go or when the hold time runs out, whichever comes first.
      static_cast<void>(::poll(&wait, 1, static_cast<int>(hold.count())));
      // The name is wiped while the lock is still held; the lock itself goes when the process
      // exits. The other order could wipe the next holder's name.
      if (said) static_cast<void>(::ftruncate(fd, 0));
      ::_exit(said ? 0 : 1);
    }
    // Blocks until the child reports; "y" means that it has both the lock and its line in the
    // file.
    char byte = 0;
    EXPECT_EQ(::read(ready_[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
  }
  // The child is told to go before it is waited for, or waitpid would last for the rest of the
  // hold time.
  ~OtherHolder() {
    let_go();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
  }
  // The parent keeps its own read end open, so this write does not raise SIGPIPE even when the
  // child has already ended.
  void let_go() {
    if (go_[1] >= 0) static_cast<void>(::write(go_[1], "x", 1));
  }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-file-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path path() const { return root_ / "hub.lock"; }
  fs::path root_;
};

TEST_F(FileLockTest, TheHolderIsNamedInTheFileWhileItHoldsAndNotAfter) {
  {
    auto held = acquire_file_lock(path(), "zimbrel up", 1s);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->owns());
    EXPECT_EQ(testing::file_text(path()), std::to_string(::getpid()) + " zimbrel up\n");
    EXPECT_EQ(testing::file_mode(path()), 0600u);

    // Taken again in the same process: answered at once, and the outer holder stays the one.
    auto nested = acquire_file_lock(path(), "zimbrel freeze", 0ms);
    ASSERT_TRUE(nested);
    // The nested guard does not own the lock, so the file must keep naming "zimbrel up" and only
    // the outer guard lets go.
    EXPECT_FALSE(nested->owns());
  }
  EXPECT_EQ(testing::file_text(path()), "") << "let go: nobody is named";
  EXPECT_TRUE(acquire_file_lock(path(), "zimbrel up", 0ms)) << "free again";
}

TEST_F(FileLockTest, AnotherProcessWaitsThenHearsWhoHoldsIt) {
  // Ten seconds is far longer than the 300 ms wait below, so the refusal comes from the waiter's
  // limit and not from the holder leaving.
  OtherHolder other(path(), 10s);
  const auto start = std::chrono::steady_clock::now();
  auto refused = acquire_file_lock(path(), "zimbrel unfreeze", 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "it waited";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileLockError::Kind::Busy);
  EXPECT_EQ(refused.error().holder, "zimbrel freeze");
  EXPECT_EQ(refused.error().holder_pid, other.pid());

  std::stop_source stop;
  // Stopped before the call, so with the lock still held the answer is Cancelled and not Busy,
  // without using up the 10 s.
  stop.request_stop();
  auto cancelled = acquire_file_lock(path(), "zimbrel unfreeze", 10s, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FileLockError::Kind::Cancelled);
}

TEST_F(FileLockTest, AWaiterTakesTheLockOnceTheHolderLetsGo) {
  OtherHolder other(path(), 200ms);  // lets go by itself after 200 ms
  auto held = acquire_file_lock(path(), "zimbrel unfreeze", 10s);
  ASSERT_TRUE(held) << static_cast<int>(held.error().kind);
  EXPECT_TRUE(held->owns());
  // The waiter's line has replaced the text of the child.
  EXPECT_EQ(testing::file_text(path()), std::to_string(::getpid()) + " zimbrel unfreeze\n");
}

TEST_F(FileLockTest, ALinkInThePlaceOfTheFileIsNotFollowed) {
  // The link's target does not exist. Opening through the link with creation allowed would make
  // it, so its absence at the end shows that the link was not followed.
  fs::create_symlink(root_ / "elsewhere", path());
  auto refused = acquire_file_lock(path(), "zimbrel up", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileLockError::Kind::Io);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace zimbrel::platform
