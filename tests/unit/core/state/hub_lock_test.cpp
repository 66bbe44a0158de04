/*
 * Tests the exclusive hold on a hub folder: what its file says while held and after release, how a
 * second process waits and then names the holder, and which leftover temporary files a new holder
 * deletes. The hold lasts as long as the value hold_hub returns, so tests end it by closing a
 * block or a statement. Contention comes from a forked child that locks the same file itself, with
 * two pipes fixing the order of steps.
 */
#include "core/state/hub_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HubLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-hub-lock-XXXXXX").string();
    // mkdtemp fills in the X's inside pattern itself, so hub_ may be taken from it only after the
    // call succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hub_ = pattern;
  }
  void TearDown() override { fs::remove_all(hub_); }
  fs::path hub_;
};

TEST_F(HubLockTest, HoldingAHubKeepsItsFileInThePrivateFolder) {
  {
    auto held = hold_hub(hub_, "zimbrel freeze", 0ms);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(testing::file_mode(hub_ / ".zimbrel"), 0700u);
    EXPECT_EQ(testing::file_mode(hub_ / ".zimbrel" / "hub.lock"), 0600u);
    EXPECT_EQ(testing::file_text(hub_ / ".zimbrel" / "hub.lock"), std::to_string(::getpid()) + " zimbrel freeze\n");
  }
  // Once held is destroyed its line is gone, so a later waiter cannot be told of a holder that has
  // finished.
  EXPECT_EQ(testing::file_text(hub_ / ".zimbrel" / "hub.lock"), "");

  fs::remove_all(hub_ / ".zimbrel");
  // A plain file where the folder belongs makes the hold fail. Position 0 pins the start of the
  // message, while the system's reason after the colon is left open.
  std::ofstream(hub_ / ".zimbrel", std::ios::binary) << "not a folder";
  auto refused = hold_hub(hub_, "zimbrel freeze", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("could not take " + (hub_ / ".zimbrel").string() +
                                           " to change this hub alone: "),
            0u)
      << refused.error().message();
}

TEST_F(HubLockTest, ASecondCommandWaitsThenNamesTheHolder) {
  // The returned hold is a temporary that ends with this statement, so the child finds the hub
  // free.
  ASSERT_TRUE(hold_hub(hub_, "zimbrel up", 0ms));  // makes the folder and the file
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string file = (hub_ / ".zimbrel" / "hub.lock").string();
  const pid_t child = ::fork();
  if (child == 0) {
    // A flock belongs to the open file description, so the child's own open conflicts with the one
    // the parent makes later.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char line[64];
    // Same form as the line hold_hub writes, process number then command, so the waiting side can
    // name this holder.
    const int n = std::snprintf(line, sizeof line, "%d zimbrel update\n", static_cast<int>(::getpid()));
    const bool said = held && ::pwrite(fd, line, static_cast<std::size_t>(n), 0) == n;
    static_cast<void>(::write(ready[1], said ? "y" : "n", 1));
    pollfd wait{go[0], POLLIN, 0};
    // The 10 second limit ends the child even when a failed assertion makes the parent return
    // before it writes to go.
    static_cast<void>(::poll(&wait, 1, 10000));
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  // The result is only checked after the child has been released and reaped, so a failed check
  // leaves no process behind.
  auto busy = hold_hub(hub_, "zimbrel freeze", 1s);
  static_cast<void>(::write(go[1], "x", 1));
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "`zimbrel update` (process " + std::to_string(child) +
                                        ") is changing this hub, and it was still at it after 1 second. Run this "
                                        "command again when it has finished. Nothing was changed.");
  EXPECT_TRUE(hold_hub(hub_, "zimbrel freeze", 1s)) << "free once the holder has ended";
}

// The next holder removes what a writer that was cut short left of its temporary files, and keeps
// those of a process that still runs and everything else.
TEST_F(HubLockTest, TheNextHolderRemovesTheTemporaryFilesOfAWriterThatIsGone) {
  // A child that has exited and been reaped gives a number no process uses. Before waitpid, the
  // number would still belong to a zombie.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getppid());
  fs::create_directories(hub_ / "configs");
  const fs::path stale[] = {hub_ / (".docker-compose.yaml.bak." + dead + "-0.tmp"),
                            hub_ / "configs" / (".pimsel.yaml." + dead + "-3.tmp")};
  // Kept in turn: a running writer's file, a name without a process number, a notes.txt name, a
  // name without the leading dot, and a file in mounts.
  const fs::path kept[] = {hub_ / (".hub_lock.json." + live + "-0.tmp"), hub_ / ".notes.txt.tmp",
                           hub_ / (".notes.txt." + dead + "-0.tmp"),
                           hub_ / ("notes." + dead + "-0.tmp"), hub_ / "mounts" / (".x.yaml." + dead + "-0.tmp")};
  for (const auto& path : stale) std::ofstream(path) << "partial";
  fs::create_directories(hub_ / "mounts");
  for (const auto& path : kept) std::ofstream(path) << "mine";
  {
    auto held = hold_hub(hub_, "zimbrel up", 0ms);
    ASSERT_TRUE(held) << held.error().message();
  }
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(HubLockError, NamesWhatItKnowsOfTheHolder) {
  struct Case {
    HubLockError::Busy busy;
    std::string message;
  };
  // With no command and process 0 the message says "another zimbrel command". In the last case the
  // terminal sequence from ESC to BEL is dropped, leaving `zimbrel up`.
  const Case cases[] = {
      {{"zimbrel freeze", 42, 30s},
       "`zimbrel freeze` (process 42) is changing this hub, and it was still at it after 30 seconds. Run this "
       "command again when it has finished. Nothing was changed."},
      {{"", 0, 30s},
       "another zimbrel command is changing this hub, and it was still at it after 30 seconds. Run this command "
       "again when it has finished. Nothing was changed."},
      {{"zimbrel \x1b]0;title\x07up", 7, 5s},
       "`zimbrel up` (process 7) is changing this hub, and it was still at it after 5 seconds. Run this command "
       "again when it has finished. Nothing was changed."},
  };
  for (const auto& c : cases) EXPECT_EQ(HubLockError{c.busy}.message(), c.message);
}

}  // namespace
}  // namespace zimbrel::core
