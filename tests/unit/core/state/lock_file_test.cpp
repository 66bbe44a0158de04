/*
 * Tests the record a hub keeps in hub_lock.json: reading and writing it, its history of images,
 * and the checks that refuse a hub whose files are out of date. Much of it concerns a lock that
 * cannot be read. Such a file is moved to a numbered copy, but only by a process that holds the
 * hub; otherwise it stays in place and the hub is refused. Tests therefore read through
 * read_holding, or take hold_hub themselves, whenever a copy is expected. FakeEngine stands in for
 * the container engine, and forked children play another holder or a process out of descriptors.
 */
#include "core/state/lock_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/hub_lock.hpp"
#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using ::testing::ElementsAre;

// Replaces whatever is in the file, so a test can put a damaged or oddly formatted lock over a
// written one.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The engine as a table: image -> repository digests; images not in it get no answer.
struct FakeEngine {
  std::map<std::string, std::vector<std::string>> digests;
  int calls = 0;
  ImageInspector inspector() {
    // The function keeps a pointer to this engine, so the engine must outlive it. Digests changed
    // between calls are seen by the next call.
    return [this](std::span<const std::pair<std::string, std::string>> pairs) {
      ++calls;
      std::vector<ImageIdentity> out;
      for (const auto& [name, image] : pairs) {
        // Starts out as not inspected. An image missing from the table is still returned, so the
        // answer has one entry for each pair, in the same order.
        ImageIdentity identity{name, image, false, std::nullopt, std::nullopt, {}};
        if (auto found = digests.find(image); found != digests.end()) {
          identity.inspected = true;
          identity.repo_digests = found->second;
        }
        out.push_back(std::move(identity));
      }
      return out;
    };
  }
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-lock-XXXXXX").string();
    // Expected paths are compared with those the code reports, so a link in the temporary path is
    // resolved up front.
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path lock_file() const { return folder_ / "hub_lock.json"; }
  // The reading of a command that holds the hub, as the commands that change it do.
  LockReading read_holding() const {
    // The hold ends when this function returns, so a test can call it repeatedly or take the hold
    // itself afterwards.
    auto held = hold_hub(folder_, "zimbrel test");
    EXPECT_TRUE(held) << held.error().message();
    return read_lock_reading(folder_);
  }
  fs::path folder_;
  HubConfig config_ = build_hub_config(default_hub_options());
};

TEST_F(LockTest, AbsentLockIsTheDefaultAndAMinimalLockWritesTwoKeys) {
  Lock absent = read_lock(folder_);
  EXPECT_EQ(absent.version, 1u);
  EXPECT_TRUE(absent.history.empty());
  // Reading must not create the file: later reads would take it for a real record.
  EXPECT_FALSE(fs::exists(lock_file()));

  put(lock_file(), R"({"version": 1})");
  Lock read = read_lock(folder_);
  EXPECT_TRUE(read.history.empty());
  ASSERT_TRUE(write_lock(folder_, read));
  // The history is written even when empty, while other empty parts are left out.
  EXPECT_EQ(file_text(lock_file()), "{\n  \"version\": 1,\n  \"history\": []\n}\n");

  Lock with_pin = read;
  with_pin.pins["db"] = Pin{"postgres:17", std::nullopt};
  with_pin.history.push_back(Entry{5, "updated", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(write_lock(folder_, with_pin));
  const std::string text = file_text(lock_file());
  // A pin without a digest is written as null and not dropped, so reading the file back gives an
  // equal lock.
  EXPECT_NE(text.find("\"digest\": null"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"files\""), std::string::npos) << text;
  EXPECT_EQ(read_lock(folder_), with_pin);
}

TEST_F(LockTest, DamagedLocksAreSetAsideWithoutReplacingEarlierCopies) {
  struct Case {
    const char* name;
    std::string text;
    const char* copy;
  };
  // All cases share one folder, so their order matters: each new copy takes the next free number
  // after those already there.
  const Case cases[] = {
      {"not JSON", "{ broken", "hub_lock.json.unreadable"},
      {"no version", R"({"history": []})", "hub_lock.json.unreadable.1"},
      {"truncated", R"({"version": 1, "history": [{"at": 3)", "hub_lock.json.unreadable.2"},
      {"a recorded file named with 0xFF", "{\"version\": 1, \"files\": {\"configs/\xFF.yaml\": \"d\"}}",
       "hub_lock.json.unreadable.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(lock_file(), c.text);
    LockReading reading = read_holding();
    // A folder that does not exist gives the default lock, which is what a damaged one must read
    // as, with nothing salvaged from the broken text.
    EXPECT_EQ(reading.lock, read_lock(fs::path("/nonexistent-zimbrel-folder")));
    ASSERT_TRUE(reading.set_aside);
    EXPECT_EQ(*reading.set_aside, folder_ / c.copy);
    EXPECT_EQ(file_text(folder_ / c.copy), c.text);
    EXPECT_FALSE(fs::exists(lock_file()));
  }
  // The first copy is checked again after three more were made, as a reused name would have
  // replaced it.
  EXPECT_EQ(file_text(folder_ / "hub_lock.json.unreadable"), "{ broken");
  EXPECT_THAT(set_aside_locks(folder_),
              ElementsAre(folder_ / "hub_lock.json.unreadable", folder_ / "hub_lock.json.unreadable.1",
                          folder_ / "hub_lock.json.unreadable.2", folder_ / "hub_lock.json.unreadable.3"));
}

TEST_F(LockTest, AChangeToALockThatIsNotUtf8OrTooLargeKeepsItsBytesAside) {
  // A lone 0xE9 byte is not valid UTF-8, though the JSON around it is well formed.
  const std::string odd = "{\"version\": 1, \"checkouts\": [\"caf\xE9\"], \"history\": []}";
  put(lock_file(), odd);
  {
    auto held = hold_hub(folder_, "zimbrel test");
    ASSERT_TRUE(held);
    // Adding a checkout reads the lock first. Under the hold that read sets the bad file aside,
    // and the name then goes into a fresh lock.
    ASSERT_TRUE(add_lock_checkout(folder_, "web"));
  }
  EXPECT_EQ(file_text(folder_ / "hub_lock.json.unreadable"), odd);
  const std::string written = file_text(lock_file());
  // These bytes are U+FFFD, the replacement character. Finding it would mean the damaged name had
  // been altered and carried into the new lock.
  EXPECT_EQ(written.find("\xEF\xBF\xBD"), std::string::npos) << written;
  EXPECT_NE(written.find("\"web\""), std::string::npos) << written;

  put(lock_file(), R"({"version": 1, "layout": 7, "history": []})");
  // Growing the file adds zero bytes after valid JSON, to one byte over the limit. If any of it
  // were still parsed, layout 7 could show up in the reading.
  fs::resize_file(lock_file(), kLockFileLimit + 1);
  const LockReading reading = read_holding();
  EXPECT_EQ(reading.lock.layout, std::nullopt) << "nothing of it was read";
  ASSERT_TRUE(reading.set_aside);
  EXPECT_EQ(*reading.set_aside, folder_ / "hub_lock.json.unreadable.1");
  EXPECT_EQ(fs::file_size(*reading.set_aside), kLockFileLimit + 1);
}

TEST_F(LockTest, ALockThatCannotBeOpenedIsMovedAsideNotOverwritten) {
  // A folder cannot be opened as a lock file. It is moved whole, so what is inside must still be
  // there after a new lock is written.
  fs::create_directory(lock_file());
  put(lock_file() / "inside", "kept");
  LockReading reading = read_holding();
  ASSERT_TRUE(reading.set_aside);
  EXPECT_EQ(file_text(*reading.set_aside / "inside"), "kept");
  ASSERT_TRUE(write_lock(folder_, reading.lock));
  EXPECT_EQ(file_text(folder_ / "hub_lock.json.unreadable" / "inside"), "kept");
}

// A FIFO or a device in the lock's place is never read (a FIFO would wait for a writer): it is
// set aside whole, as an unreadable lock is.
TEST_F(LockTest, AFifoOrADeviceInTheLocksPlaceIsSetAsideAtOnce) {
  ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
  LockReading fifo = read_holding();
  ASSERT_TRUE(fifo.set_aside);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(*fifo.set_aside)));
  // Reading through this link would never reach an end. The link itself is moved, not what it
  // points at.
  fs::create_symlink("/dev/zero", lock_file());
  LockReading zero = read_holding();
  ASSERT_TRUE(zero.set_aside);
  EXPECT_TRUE(fs::is_symlink(*zero.set_aside));
  // symlink_status looks at the name itself without following it, so a link left behind would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file())));
}

TEST_F(LockTest, AHubWhoseLockWasSetAsideIsRefusedUntilANewLockIsWritten) {
  // Taken before the file is damaged, so this is a default lock. It gets the newest layout and is
  // written at the end to clear the refusal.
  Lock lock = read_lock(folder_);
  lock.layout = 7;
  put(lock_file(), "not json");
  // Held to the end of the test, because the first check below may move the lock only under this
  // process's hold.
  auto held = hold_hub(folder_, "zimbrel test");
  ASSERT_TRUE(held);
  // The read that sets it aside, and every later read while no lock exists, refuse.
  for (int i = 0; i < 2; ++i) {
    auto refusal = outdated_files_refusal(folder_, config_);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "this hub's hub_lock.json could not be read and was set aside as " +
                            (folder_ / "hub_lock.json.unreadable").string() +
                            ", so what it recorded (the files' layout, pinned images, frozen services, unfinished "
                            "update steps and history) is not known. Repair that copy and move it back to "
                            "hub_lock.json, or remove it to start a new record. Nothing was changed.");
  }
  // A new lock ends the refusal although the unreadable copy is still in the folder.
  ASSERT_TRUE(write_lock(folder_, lock));
  EXPECT_EQ(outdated_files_refusal(folder_, config_), std::nullopt);
}

// While another command holds the hub, a damaged lock is neither set aside nor written over: it is
// reported and the hub refused. Once the hub is free, the next read sets it aside.
TEST_F(LockTest, ADamagedLockOfAHubAnotherCommandHoldsIsLeftAndRefused) {
  put(lock_file(), "{ damaged");
  // The child's open can create the file but not the folder, and no hold_hub call has made it yet.
  fs::create_directories(folder_ / ".zimbrel");
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string hold = (folder_ / kHubLockFile).string();
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(hold.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char line[64];
    // The child writes its process number and command as a real holder does, then reports whether
    // both the lock and the write worked.
    const int n = std::snprintf(line, sizeof line, "%d zimbrel update\n", static_cast<int>(::getpid()));
    const bool said = held && ::pwrite(fd, line, static_cast<std::size_t>(n), 0) == n;
    const char byte = said ? 'y' : 'n';
    static_cast<void>(::write(ready[1], &byte, 1));
    char done = 0;
    // Blocks until the parent writes, so the hub stays held during all three calls under test.
    static_cast<void>(::read(go[0], &done, 1));
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // The read, the check and the write all run while the child holds the hub. Their results are
  // checked only after it has been reaped, so a failed check leaves no holder behind.
  const LockReading reading = read_lock_reading(folder_);
  const auto refusal = outdated_files_refusal(folder_, config_);
  // Writing a default lock here would destroy the damaged text, which is still the only copy, so
  // the write has to fail.
  const auto written = write_lock(folder_, Lock{});
  static_cast<void>(::write(go[1], "x", 1));
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_FALSE(reading.set_aside);
  ASSERT_TRUE(reading.unreadable);
  EXPECT_NE(reading.unreadable->find(lock_file().string()), std::string::npos) << *reading.unreadable;
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("could not be read (" + lock_file().string()), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("it was left as it is"), std::string::npos) << *refusal;
  EXPECT_FALSE(written) << "a lock that does not read was written over";
  EXPECT_EQ(file_text(lock_file()), "{ damaged");
  EXPECT_TRUE(set_aside_locks(folder_).empty());

  // With the child gone the hold can be taken, and the same bytes now move to a copy.
  const LockReading later = read_holding();
  ASSERT_TRUE(later.set_aside);
  EXPECT_EQ(file_text(*later.set_aside), "{ damaged");
}

// A damaged lock is set aside only by a read under the hold this process has on the hub.
TEST_F(LockTest, ADamagedLockIsSetAsideOnlyUnderThisProcesssHold) {
  put(lock_file(), "{ damaged");
  // Without the hold, the reader leaves it to the command that holds the hub.
  const LockReading unheld = read_lock_reading(folder_);
  EXPECT_FALSE(unheld.set_aside);
  EXPECT_TRUE(unheld.unreadable);
  EXPECT_EQ(file_text(lock_file()), "{ damaged");
  // Nothing about the file changes between the two reads; only the hold does. The second reading
  // reports a copy and no longer calls the lock unreadable.
  auto held = hold_hub(folder_, "zimbrel test");
  ASSERT_TRUE(held) << held.error().message();
  const LockReading reading = read_lock_reading(folder_);
  ASSERT_TRUE(reading.set_aside);
  EXPECT_EQ(file_text(*reading.set_aside), "{ damaged");
  EXPECT_FALSE(reading.unreadable);
  EXPECT_TRUE(reading.moved);
}

// A read that fails for a passing reason (here: no descriptor left) moves nothing.
TEST_F(LockTest, AReadThatFailsForAPassingReasonLeavesTheLock) {
  const std::string good = R"({"version": 1, "layout": 7, "history": []})";
  put(lock_file(), good);
  // The descriptors are used up in a child, since the parent needs its own for the rest of the
  // test.
  const pid_t child = ::fork();
  if (child == 0) {
    // Duplicates descriptor 0 until the process limit is reached, so the next open fails with
    // EMFILE.
    while (::dup(0) >= 0) {
    }
    const LockReading reading = read_lock_reading(folder_);
    // The system's own text for EMFILE must appear, which shows that the read failed for this
    // reason and not over the content. The exit code carries the verdict to the parent.
    const bool said = reading.unreadable && reading.unreadable->find(std::strerror(EMFILE)) != std::string::npos;
    ::_exit(said && !reading.set_aside ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read did not fail as it should";
  EXPECT_EQ(file_text(lock_file()), good);
  EXPECT_TRUE(set_aside_locks(folder_).empty());
}

TEST_F(LockTest, RecordsGeneratedFilesWithDigestsAndAnswersStalePaths) {
  Lock lock = read_lock(folder_);
  // A version other than 1 is stored to show that recording sets it back to 1.
  lock.version = 4;
  lock.files = {{"configs/old.yaml", "x"}, {"docker-compose.yaml", "y"}};
  lock.frozen["tarrow"] = Frozen{9};
  ASSERT_TRUE(write_lock(folder_, lock));

  // The contents are passed in and the lock stores their SHA-256 digests. docker-compose.yaml is
  // in both sets, so its digest is replaced; only configs/old.yaml is no longer generated and
  // comes back as stale. Frozen services are not touched.
  auto stale = record_generated_files_in_lock(folder_, 7, {{"docker-compose.yaml", "abc"}, {"mesh.env", ""}});
  ASSERT_TRUE(stale);
  EXPECT_THAT(*stale, ElementsAre("configs/old.yaml"));
  Lock after = read_lock(folder_);
  EXPECT_EQ(after.version, 1u);
  EXPECT_EQ(after.layout, 7u);
  EXPECT_EQ(after.generated_by, "0.20.0");
  EXPECT_EQ(after.files, (std::map<std::string, std::string>{
                             {"docker-compose.yaml", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                             {"mesh.env", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
  EXPECT_EQ(after.frozen, lock.frozen);
}

TEST_F(LockTest, LastEntrySettersAndCheckoutsWriteOnlyWhenSomethingChanges) {
  // Without any history there is no entry to change. Both calls still succeed, and they must not
  // create a lock.
  ASSERT_TRUE(set_last_entry_backup(folder_, "backup-1"));
  ASSERT_TRUE(set_last_entry_files(folder_, "17"));
  EXPECT_FALSE(fs::exists(lock_file()));

  Lock lock = read_lock(folder_);
  lock.history = {Entry{1, "updated", {}, std::nullopt, std::nullopt}, Entry{2, "before update", {}, {}, {}}};
  ASSERT_TRUE(write_lock(folder_, lock));
  ASSERT_TRUE(set_last_entry_backup(folder_, "backup-1"));
  ASSERT_TRUE(set_last_entry_files(folder_, "17"));
  Lock after = read_lock(folder_);
  // Only the newest entry, the last in the list, takes the backup and the files; the earlier one
  // stays without.
  EXPECT_EQ(after.history[0].backup, std::nullopt);
  EXPECT_EQ(after.history[1].backup, "backup-1");
  EXPECT_EQ(after.history[1].files, "17");

  ASSERT_TRUE(add_lock_checkout(folder_, "wendle"));
  EXPECT_THAT(read_lock(folder_).checkouts, ElementsAre("wendle"));
  // The same name again leaves the file as it stands, even in a form this program does not write.
  const std::string compact = R"({"version":1,"checkouts":["wendle"],"history":[]})";
  put(lock_file(), compact);
  ASSERT_TRUE(add_lock_checkout(folder_, "wendle"));
  EXPECT_EQ(file_text(lock_file()), compact);
}

TEST_F(LockTest, HistoryRefreshKeepsOneEntryForTheSameImagesAndTheNewestTwenty) {
  FakeEngine engine;
  const std::string gateway = config_.gateway.image;
  // Only the gateway has an answer in the table. The first digest belongs to another repository
  // and is still the one the history takes, unlike in pins_from_inspections.
  engine.digests[gateway] = {"elsewhere/caddy@sha256:aa", "caddy@sha256:bb"};

  auto added = refresh_hub_lock(folder_, config_, "before update", 100, engine.inspector());
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  Lock lock = read_lock(folder_);
  ASSERT_EQ(lock.history.size(), 1u);
  const Entry& first = lock.history[0];
  EXPECT_EQ(first.at, 100u);
  EXPECT_EQ(first.reason, "before update");
  // The first repository digest, whatever its repository; images without an answer have none.
  EXPECT_EQ(first.services.at(config_.gateway.host), (Pin{gateway, "sha256:aa"}));
  EXPECT_EQ(first.services.at("db"), (Pin{config_.db.image, std::nullopt}));
  EXPECT_EQ(first.services.size(), hub_container_images(config_).size());

  // The time and the reason differ but the images do not, so no entry is added and the answer is
  // false.
  added = refresh_hub_lock(folder_, config_, "updated", 101, engine.inspector());
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  EXPECT_EQ(read_lock(folder_).history.size(), 1u);

  // Each turn changes the gateway's digest, so each adds an entry, 26 with the first. The newest
  // 20 stay, from 224 - 19 = 205 to 224.
  for (std::uint64_t i = 0; i < 25; ++i) {
    engine.digests[gateway] = {fmt::format("caddy@sha256:{}", i)};
    ASSERT_TRUE(refresh_hub_lock(folder_, config_, "updated", 200 + i, engine.inspector()).value());
  }
  lock = read_lock(folder_);
  ASSERT_EQ(lock.history.size(), 20u);
  EXPECT_EQ(lock.history.front().at, 205u);
  EXPECT_EQ(lock.history.back().at, 224u);
  EXPECT_EQ(lock.history.back().services.at(config_.gateway.host).digest, "sha256:24");
}

TEST_F(LockTest, HistoryRefreshPrefersPinsOfTheConfiguredImage) {
  FakeEngine engine;
  engine.digests[config_.gateway.image] = {"caddy@sha256:engine"};
  engine.digests[config_.db.image] = {"postgres@sha256:engine"};
  // A pin counts only while it names the configured image. The gateway's does, so it beats the
  // engine; the db pin names an older tag, so the engine's digest is used. The minio pin has no
  // digest and the engine knows none either. "gone" is no container of this hub, so its pin adds
  // nothing.
  Lock lock = read_lock(folder_);
  lock.pins[config_.gateway.host] = Pin{config_.gateway.image, "sha256:pinned"};
  lock.pins["db"] = Pin{"postgres:an-older-tag", "sha256:old"};
  lock.pins[config_.minio.host] = Pin{config_.minio.image, std::nullopt};
  lock.pins["gone"] = Pin{"gone:1", "sha256:gone"};
  ASSERT_TRUE(write_lock(folder_, lock));

  ASSERT_TRUE(refresh_hub_lock(folder_, config_, "updated", 7, engine.inspector()).value());
  const auto services = read_lock(folder_).history.back().services;
  EXPECT_EQ(services.at(config_.gateway.host).digest, "sha256:pinned");
  EXPECT_EQ(services.at("db").digest, "sha256:engine");
  EXPECT_EQ(services.at(config_.minio.host).digest, std::nullopt);
  EXPECT_FALSE(services.contains("gone"));
}

TEST(LayoutSteps, TableInOrder) {
  std::vector<std::uint32_t> levels;
  // Levels start at 2 and rise one by one, so index 3 is level 5.
  for (const auto& step : layout_steps()) {
    levels.push_back(step.level);
    EXPECT_TRUE(step.entries.empty());
  }
  EXPECT_THAT(levels, ElementsAre(2u, 3u, 4u, 5u, 6u, 7u));
  EXPECT_EQ(layout_steps()[3].text, "the compose file names the exact build of every image, and only an update moves it");
}

TEST_F(LockTest, RefusalTexts) {
  // An unfinished update names its own steps, here 5 and 6, joined by a semicolon in level order.
  const std::string unfinished_both =
      "this hub's last update did not finish (the compose file names the exact build of every image, and only an "
      "update moves it; every service writes its own config and prepares its own database, on the releases that "
      "do): commands it still has to run failed. Run `zimbrel update` again, which runs them first. Nothing was "
      "changed.";
  // An older layout names each step above it: from 4 these are steps 5, 6 and 7, and from 6 only
  // step 7.
  const std::string earlier_from_4 =
      "this hub's files are from an earlier Zimbrel (the compose file names the exact build of every image, and only "
      "an update moves it; every service writes its own config and prepares its own database, on the releases that "
      "do; Coffrel and Postrel follow their 5 releases: providers and logins are set up in the client), and what is "
      "generated now only works with the releases it was written for. Run `zimbrel update` first: it rewrites the "
      "files and moves the services together, and keeps a copy of the files as they are. Nothing was changed.";
  const std::string earlier_from_6 =
      "this hub's files are from an earlier Zimbrel (Coffrel and Postrel follow their 5 releases: providers and "
      "logins are set up in the client), and what is generated now only works with the releases it was written for. "
      "Run `zimbrel update` first: it rewrites the files and moves the services together, and keeps a copy of the "
      "files as they are. Nothing was changed.";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> layout;
    std::vector<std::uint32_t> unfinished;
    std::optional<std::string> refusal;
  };
  // Recorded steps come out in the same order however they were stored, and they decide the
  // message even when the layout is old too. With neither a layout nor a compose file there are no
  // files to be out of date, so nothing is refused.
  const Case cases[] = {
      {"current", 7, {}, std::nullopt},
      {"unfinished in any order", 7, {6, 5}, unfinished_both},
      {"unfinished wins over layout", 4, {5, 6}, unfinished_both},
      {"layout 4", 4, {}, earlier_from_4},
      {"layout 6", 6, {}, earlier_from_6},
      {"no layout and no compose file", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock = read_lock(folder_);
    lock.layout = c.layout;
    lock.unfinished = c.unfinished;
    ASSERT_TRUE(write_lock(folder_, lock));
    EXPECT_EQ(outdated_files_refusal(folder_, config_), c.refusal);
  }
  // Layout 4 leaves 5, 6 and 7 pending, and the unfinished steps come back sorted although they
  // were stored as 6, 5.
  Lock lock = read_lock(folder_);
  lock.layout = 4;
  lock.unfinished = {6, 5};
  ASSERT_TRUE(write_lock(folder_, lock));
  std::vector<std::uint32_t> pending, unfinished;
  for (const auto& s : pending_layout_steps(folder_, config_)) pending.push_back(s.level);
  for (const auto& s : unfinished_update_steps(folder_)) unfinished.push_back(s.level);
  EXPECT_THAT(pending, ElementsAre(5u, 6u, 7u));
  EXPECT_THAT(unfinished, ElementsAre(5u, 6u));
}

TEST_F(LockTest, LayoutWorkedOutFromTheComposeFileWhenTheLockHasNone) {
  // The compose file names services by host, and the runner's name is the host with "-ricker"
  // added.
  const std::string host = hub_service_by_name(config_, "tarrow").host;
  struct Case {
    const char* name;
    std::string compose;
    std::uint32_t level;
  };
  // The level follows from what the file shows: no runner gives 1, a runner without
  // RICKER_INTERNAL_BIND gives 2, and one with it gives 3. A file that cannot be parsed, or that
  // lacks the task service, also gives 3.
  const Case cases[] = {
      {"not YAML", "services: [", 3},
      {"no task service", "services:\n  other: {}\n", 3},
      {"no runner", "services:\n  " + host + ": {}\n", 1},
      {"runner without environment", "services:\n  " + host + ": {}\n  " + host + "-ricker: {}\n", 2},
      {"runner without the bind",
       "services:\n  " + host + ": {}\n  " + host + "-ricker:\n    environment:\n      OTHER: x\n", 2},
      {"runner with the bind",
       "services:\n  " + host + ": {}\n  " + host + "-ricker:\n    environment:\n      RICKER_INTERNAL_BIND: x\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(folder_ / "docker-compose.yaml", c.compose);
    EXPECT_EQ(detect_hub_layout(folder_, std::nullopt, config_), c.level);
    // A recorded layout wins, whatever the compose file looks like.
    EXPECT_EQ(detect_hub_layout(folder_, 6u, config_), 6u);
  }
  HubConfig without = config_;
  // Only this copy of the config has tarrow off; config_ still has it on for the last check.
  hub_service_by_name_mut(without, "tarrow").enabled = false;
  EXPECT_EQ(detect_hub_layout(folder_, std::nullopt, without), 3u);
  fs::remove(folder_ / "docker-compose.yaml");
  // With no compose file there is nothing old to bring up to date, so the newest level is given.
  EXPECT_EQ(detect_hub_layout(folder_, std::nullopt, config_), 7u);
}

}  // namespace
}  // namespace zimbrel::core
