/*
 * Checks cloning, status, detaching, branch listing and switching with real repositories under the
 * temporary folder. GitTest builds a seed repository, a bare origin from it and a work clone, so a
 * test starts on an unchanged `main` while `feature` and `Zeta` exist only on origin. SilentRemote
 * plays a server that never answers, for the time limits. The last test needs a process that a
 * signal may end, so it runs its scenario as a gtest death test and finds git's helper through
 * /proc.
 */
#include "core/engine/git.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/signals.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"

// The git layer against the machine's own git, on repositories made for each test.
namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// Runs git for the fixture's own set-up; a failure ends the test.
void git(const fs::path& folder, std::vector<std::string> args) {
  // The identity is given on the command line, so commits work on a machine where git has none
  // configured.
  std::vector<std::string> all{"-C", folder.string(), "-c", "user.name=T", "-c", "user.email=t@example.org"};
  all.insert(all.end(), args.begin(), args.end());
  platform::Command command("git", all);
  command.in = platform::Stdio::null;
  auto out = platform::run_captured(command);
  // `out` is empty when git could not be run, and holds git's own stderr when git ran and refused.
  // The message uses whichever there is.
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().text());
}

// Makes the parent folders first, as a file stream creates none. An existing file is replaced,
// which is how the tests edit README.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A bare origin with branches main, feature and Zeta, and a work folder that clones it.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side apart.
    root_ = fs::temp_directory_path() / ("zimbrel-git-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left this folder behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    const auto seed = root_ / "seed";
    fs::create_directories(seed);
    // Naming the branch makes it `main` whatever default the machine's git configuration sets.
    git(seed, {"init", "-q", "-b", "main"});
    write(seed / "README", "one\n");
    git(seed, {"add", "README"});
    git(seed, {"commit", "-qm", "first"});
    // A branch needs a commit to point at, so both are made after the first commit.
    git(seed, {"branch", "feature"});
    git(seed, {"branch", "Zeta"});
    git(root_, {"clone", "-q", "--bare", seed.string(), origin().string()});
    // A clone makes a local branch only for origin's current one, here `main`. The others are
    // known just as `origin/feature` and `origin/Zeta`.
    git(root_, {"clone", "-q", origin().string(), work().string()});
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed removal does not fail the test.
    fs::remove_all(root_, ec);
  }
  fs::path origin() const { return root_ / "origin.git"; }
  fs::path work() const { return root_ / "work"; }

  fs::path root_;
};

TEST_F(GitTest, VersionIsRead) {
  const auto version = git_version();
  EXPECT_TRUE(version.installed);
  ASSERT_TRUE(version.version);
  // `isdigit` is undefined for negative values, hence the cast from `char`.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version.version->front()))) << *version.version;
}

TEST_F(GitTest, GitInAnswersTrimmedOutputOrAFallbackMessage) {
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  write(work() / "README", "changed\n");
  // `diff --quiet` reports the change by its exit code and prints nothing, so the error has to be
  // built from the command itself.
  const auto quiet = git_in(work(), {"diff", "--quiet"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "git diff --quiet failed");
  const auto loud = git_in(root_ / "missing", {"status"});
  ASSERT_FALSE(loud);
  EXPECT_NE(loud.error().find("missing"), std::string::npos) << loud.error();
}

TEST_F(GitTest, CloneIntoMissingOrEmptyFolder) {
  const auto fresh = root_ / "mounts" / "tarrow";
  // `mounts` does not exist yet either, so the parent folder has to be made on the way.
  EXPECT_EQ(git_clone_branch("tarrow", origin().string(), std::nullopt, fresh), true);
  EXPECT_TRUE(fs::exists(fresh / "README"));
  const auto empty = root_ / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(git_clone_branch("pimsel", "file://" + origin().string(), std::string("feature"), empty), true);
  EXPECT_EQ(git_in(empty, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
}

TEST_F(GitTest, FolderWithAnythingInItIsLeftAlone) {
  const auto taken = root_ / "taken";
  write(taken / "notes.txt", "mine\n");
  // `false` is a result, not an error: nothing went wrong, but nothing was cloned.
  EXPECT_EQ(git_clone_branch("tarrow", origin().string(), std::nullopt, taken), false);
  EXPECT_FALSE(fs::exists(taken / "README"));
  EXPECT_FALSE(fs::exists(taken / ".git"));
}

TEST_F(GitTest, CloneFailureNamesRepositoryAndBranch) {
  const auto result = git_clone_branch("tarrow", origin().string(), std::string("nope"), root_ / "x");
  ASSERT_FALSE(result);
  const std::string message = result.error().message();
  const std::string prefix = "git could not clone " + origin().string() + " at branch `nope`: ";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  // More than three characters have to follow the prefix, so an empty or nearly empty reason
  // fails.
  EXPECT_GT(message.size(), prefix.size() + 3) << "git's own words follow";
}

// A loopback listener that accepts every connection and never answers on any, until it is destroyed.
class SilentRemote {
 public:
  SilentRemote() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one. `getsockname` then reads back
    // the number that `address` puts in the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    // Started in the constructor's body, when `held_` already exists, although it is declared
    // after the thread.
    accepter_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // the listener was shut down
        // Kept open on purpose: closing it would tell the client that the connection had ended,
        // and a silent server would no longer be what is tested.
        held_.push_back(connection);
      }
    });
  }
  // The order matters. The shutdown wakes the blocked `accept4`, the join waits for the thread to
  // leave, and only then are the descriptors closed. After the join nothing else touches `held_`,
  // so it needs no lock.
  ~SilentRemote() {
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    for (const int connection : held_) ::close(connection);
  }
  SilentRemote(const SilentRemote&) = delete;
  SilentRemote& operator=(const SilentRemote&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/org/tarrow.git"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<int> held_;
};

TEST_F(GitTest, AStalledRemoteEndsTheCloneAndTheFetchInTime) {
  // Set before the first git call and unset by the destructor, so the short limit does not reach
  // later tests even when an assertion returns early.
  struct ShortLimits {
    ShortLimits() { ::setenv("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "2", 1); }
    ~ShortLimits() { ::unsetenv("ZIMBREL_TEST_CHILD_LIMIT_SECONDS"); }
  } short_limits;
  SilentRemote remote;
  const auto fresh = root_ / "mounts" / "tarrow";
  const auto began = std::chrono::steady_clock::now();
  const auto cloned = git_clone_branch("tarrow", remote.address(), std::nullopt, fresh);
  ASSERT_FALSE(cloned);
  // The `2s` in the message is the limit set above.
  EXPECT_EQ(cloned.error().message(), "git could not clone " + remote.address() +
                                          ": git clone did not answer within 2s: the remote may be unreachable or too "
                                          "slow");
  EXPECT_FALSE(fs::exists(fresh)) << "nothing half-cloned is left to be taken for a checkout";

  // The branch listing's fetch gives up on the same remote; what is known locally is still listed.
  git(work(), {"remote", "set-url", "origin", remote.address()});
  const auto branches = checkout_branches(work());
  ASSERT_TRUE(branches) << branches.error();
  // The order is by byte value, so the capital in `Zeta` sorts before the lower-case names.
  EXPECT_EQ(*branches, (std::vector<std::string>{"Zeta", "feature", "main"}));
  // Covers both git runs together. 60 seconds is loose beside a limit of 2, so a busy machine does
  // not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

TEST_F(GitTest, AddressesThatWouldRunAProgramAreRefused) {
  const auto marker = root_ / "ran";
  // With `ext::` git runs the rest as a command, where `% ` stands for a space inside one
  // argument. The second row shows that case makes no difference, and a leading dash could be read
  // as an option.
  const std::string cases[] = {
      "ext::sh -c touch% " + marker.string(),
      "EXT::sh -c touch% " + marker.string(),
      "--upload-pack=touch " + marker.string(),
      "-u touch " + marker.string(),
      "fd::3",
  };
  for (const auto& address : cases) {
    EXPECT_TRUE(address_runs_program(address)) << address;
    const auto result = git_clone_branch("tarrow", address, std::nullopt, root_ / "refused");
    ASSERT_FALSE(result) << address;
    EXPECT_TRUE(std::holds_alternative<CheckoutError::Failed>(result.error().value)) << address;
    // The marker exists only if one of the `touch` commands really ran.
    EXPECT_FALSE(fs::exists(marker)) << address;
  }
  EXPECT_FALSE(address_runs_program("https://github.com/org/repo.git"));
  // A dash inside the path is harmless to the check, which must not refuse ordinary addresses.
  EXPECT_FALSE(address_runs_program("/srv/git/repo-with-dash"));
}

TEST_F(GitTest, StatusOfAFreshCheckout) {
  // The repository text is handed back as given. It is not read from the checkout, whose origin is
  // a different path.
  const auto status = checkout_status("tarrow", "file:///x", work());
  EXPECT_EQ(status.service, "tarrow");
  EXPECT_EQ(status.folder, work().string());
  EXPECT_EQ(status.repository, "file:///x");
  EXPECT_EQ(status.branch, "main");
  ASSERT_TRUE(status.head);
  // Four characters is the shortest abbreviation of a commit that git gives.
  EXPECT_GE(status.head->size(), 4u);
  EXPECT_EQ(status.problem, std::nullopt);
  EXPECT_FALSE(status.detached || status.dirty);
}

TEST_F(GitTest, StatusProblemsAndChanges) {
  EXPECT_EQ(checkout_status("s", "", root_ / "absent").problem, "no checkout in this deployment");
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(checkout_status("s", "", root_ / "plain").problem, "this folder is not a git repository");

  write(work() / "untracked.txt", "new\n");
  // Untracked files do not count as changes, but an edit to a tracked file does.
  EXPECT_FALSE(checkout_status("s", "", work()).dirty);
  write(work() / "README", "edited\n");
  EXPECT_TRUE(checkout_status("s", "", work()).dirty);
}

TEST_F(GitTest, DetachedHead) {
  // Detaching at `HEAD` stays on the same commit and only drops the branch, so `head` is still set
  // below.
  ASSERT_TRUE(detach_checkout("tarrow", work(), "HEAD"));
  write(work() / "README", "edited\n");
  const auto status = checkout_status("tarrow", "", work());
  EXPECT_EQ(status.branch, std::nullopt);
  EXPECT_TRUE(status.detached);
  EXPECT_TRUE(status.head);
  EXPECT_TRUE(status.dirty);
}

TEST_F(GitTest, DetachAtAnUnknownOrOptionLikeRevision) {
  // The second text looks like an option of git. It has to be treated as a revision that does not
  // exist, and come back unchanged in the error.
  for (const std::string revision : {"no-such-rev", "--orphan=evil"}) {
    const auto result = detach_checkout("tarrow", work(), revision);
    ASSERT_FALSE(result) << revision;
    EXPECT_EQ(result.error().revision, revision);
    EXPECT_EQ(result.error().service, "tarrow");
    EXPECT_FALSE(result.error().git_message.empty());
  }
  // Neither failure moved the checkout off its branch.
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(GitTest, BranchesOnOfferEachOnceSorted) {
  // Now `local-only` exists only here, `feature` and `Zeta` only on origin, and `main` in both
  // places, yet it is listed once.
  git(work(), {"branch", "local-only"});
  EXPECT_EQ(checkout_branches(work()),
            (std::vector<std::string>{"Zeta", "feature", "local-only", "main"}));
}

TEST_F(GitTest, BranchesOfAFolderThatIsNoRepository) {
  fs::create_directories(root_ / "plain");
  EXPECT_FALSE(checkout_branches(root_ / "plain"));
}

TEST_F(GitTest, SwitchToLocalRemoteAndMissingBranches) {
  ASSERT_TRUE(switch_checkout_branch("tarrow", work(), "feature"));
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  // There was no local `feature`, so the switch created one that follows origin's.
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");

  ASSERT_TRUE(switch_checkout_branch("tarrow", work(), "main"));
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");

  // `-f` would force a checkout if git took it as an option. It is reported as a missing branch
  // like the other name.
  for (const std::string missing : {"nowhere", "-f"}) {
    const auto result = switch_checkout_branch("tarrow", work(), missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no branch called `" + missing + "`, here or on origin");
  }
}

TEST_F(GitTest, BranchCreatedOnOriginLaterIsFetched) {
  // `work` was cloned before `late` existed, so the switch can only find the branch by fetching.
  const auto other = root_ / "other";
  git(root_, {"clone", "-q", origin().string(), other.string()});
  git(other, {"checkout", "-q", "-b", "late"});
  git(other, {"push", "-q", "origin", "late"});
  ASSERT_TRUE(switch_checkout_branch("tarrow", work(), "late"));
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "late");
}

TEST_F(GitTest, DirtyCheckoutIsNotSwitched) {
  write(work() / "README", "work in progress\n");
  const auto result = switch_checkout_branch("tarrow", work(), "feature");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "tarrow has uncommitted changes. Commit or stash them first — switching branches over them would lose "
            "work.");
  EXPECT_EQ(git_in(work(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");

  fs::remove(work() / "README");
  // Puts the committed README back, so the untracked file written next is the only difference, and
  // that does not block a switch.
  git(work(), {"checkout", "-q", "--", "README"});
  write(work() / "scratch.txt", "untracked\n");
  EXPECT_TRUE(switch_checkout_branch("tarrow", work(), "feature"));
}

TEST_F(GitTest, SwitchOnANonRepositoryReportsTheProblem) {
  fs::create_directories(root_ / "plain");
  const auto result = switch_checkout_branch("tarrow", root_ / "plain", "main");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "this folder is not a git repository");
}

}  // namespace
}  // namespace zimbrel::core

namespace zimbrel::core {
namespace {

// Whether any process's command line names `needle` and `also`.
bool some_process_names(const std::string& needle, const std::string& also = {}) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only the folders in /proc with all-digit names are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read names nothing.
    const std::string text = zimbrel::testing::read_proc_file(entry.path() / "cmdline");
    if (text.find(needle) != std::string::npos && text.find(also) != std::string::npos) return true;
  }
  return false;
}

// A clone from a server that never answers: one Ctrl-C ends the program, and git with the helper
// that was fetching for it.
TEST(GitSignalDeathTest, OneCtrlCStopsGitAndItsHelpers) {
  // In this style the child starts the test binary anew instead of going on from a fork, which
  // suits a scenario with threads. It runs the lines above EXPECT_EXIT for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A listener that takes connections and never answers them.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls `accept`: the kernel completes connections up to the backlog by itself, so git
  // connects and then waits.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.git";
  const fs::path into = fs::temp_directory_path() / ("zimbrel-git-signal-" + std::to_string(::getpid()));
  const auto scenario = [&] {
    cli::watch_terminating_signals();
    std::thread cloning([&] { (void)git_clone_branch("tarrow", url, std::nullopt, into); });
    // The clone is not expected to return, so joining the thread would block the scenario.
    cloning.detach();
    // Waits up to 3000 times 10 ms, or 30 seconds, for git's http helper. A signal sent earlier
    // would not show that the helper is stopped too.
    for (int i = 0; i < 3000 && !some_process_names(url, "remote-http"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Code 3 tells a helper that never appeared from the expected 128 + 2 = 130.
    if (!some_process_names(url, "remote-http")) std::_Exit(3);
    ::raise(SIGINT);
    // The watcher should end the program during this sleep. If it does not, the exit with 0 below
    // fails the expectation.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(128 + SIGINT), "stopped by SIGINT");
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !some_process_names(url);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "git or a helper of it outlived the program";
  ::close(listener);
  std::error_code ec;
  fs::remove_all(into, ec);
}

}  // namespace
}  // namespace zimbrel::core
