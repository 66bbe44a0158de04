/*
 * Checks how a folder is found to be the hub itself, a moved hub or a copy, and what is rewritten
 * once that is known. The evidence lies in several places: the id file, the record `hub.json` with
 * the folder's device and inode, the registry row, the mark in the compose file and the labels on
 * the engine's objects. `folder_standing` reports the standing and `settle_hub_identity` acts on
 * it, so a test asks for the standing before it settles. Folders and registry file are real, under
 * a temporary root; the engine and the compose generator are lambdas in `world_` that note their
 * calls. Table tests rebuild the fixture for each case.
 */
#include "core/bringup/hub_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/registry.hpp"
#include "support/files.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = EngineObject::Kind;

// The id of the original hub. Finding it in a folder after settling means the folder was taken for
// that hub; finding `kNewId` means it was given an id of its own.
const std::string kId = "0123456789abcdef0123456789abcdef";
// What the repeating source below makes of a new id.
const std::string kNewId(32, '7');

std::map<std::string, std::string> compose_labels(const std::string& mark, const std::string& project,
                                                  const fs::path& folder) {
  // The working directory tells in which folder a container was made. That is what lets a folder
  // be recognised when its own files are gone or disagree.
  return {{"zimbrel.hub", mark},
          {"com.docker.compose.project", project},
          {"com.docker.compose.project.working_dir", folder.string()}};
}

// A hub folder made as creation makes it, under a temporary root, and a world that stands in for
// the engine, the registry and the generator.
class HubIdentity : public ::testing::Test {
  public:
  // Public, like the members below, because the cases are lambdas that work on the fixture through
  // a reference. It also runs again for each case of a table, so it has to empty the lists that
  // the case before has filled.
  void SetUp() override {
    objects_.clear();
    taken_.clear();
    registered_.clear();
    asked_.clear();
    regenerated_.clear();
    // `mkdtemp` replaces the six X in place, so it needs a writable string, and `pattern`
    // afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The system's temporary folder may itself be reached through a link. Records hold resolved
    // paths, so the root is resolved first; otherwise comparisons with `hub_.string()` would fail
    // on such a machine.
    root_ = fs::canonical(pattern);
    hub_ = root_ / "hub";
    fs::create_directories(hub_ / ".zimbrel");
    std::ofstream(hub_ / ".zimbrel" / "hub-id") << kId << "\n";
    // Carries no mark, so in these tests the compose file says nothing about the hub unless a case
    // writes another one.
    std::ofstream(hub_ / "docker-compose.yaml") << "services: {}\n";
    // Comes after the folder is made, because the record takes in the folder's device and inode.
    ASSERT_TRUE(write_hub_record(hub_, new_hub_record(hub_, kId, "docker")).has_value());
    // Read back from disk, so later comparisons are with what was really stored.
    original_ = *read_hub_record(hub_).value();
    // The machine's registry, with the hub's row.
    ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
    // The data folder has to be set before this, or the test would write to the registry of the
    // user who runs it.
    RegistryFile registry = new_registry();
    register_hub(registry, "hub", hub_.string(), std::nullopt, std::nullopt, "t");
    ASSERT_TRUE(save_registry(registry).has_value());

    world_.marked_objects = [this](const std::string& id) -> std::expected<std::vector<LabelledObject>, std::string> {
      // Noted before the failure is considered, so an empty `asked_` proves that the engine was
      // not asked at all.
      asked_.push_back(id);
      if (engine_fails_) return std::unexpected(std::string("Cannot connect to the Docker daemon"));
      // An id without objects gives an empty list and not an error: "nothing found" and "could not
      // ask" lead to different outcomes in settling.
      const auto found = objects_.find(id);
      return found == objects_.end() ? std::vector<LabelledObject>{} : found->second;
    };
    world_.project_taken = [this](const std::string& project) -> std::expected<bool, std::string> {
      return taken_.contains(project);
    };
    world_.remark = [this](const fs::path& folder,
                           const std::string& id) -> std::expected<std::optional<std::string>, std::string> {
      // Noted even when the call is about to fail. An empty list therefore means that no compose
      // file was to be written again.
      regenerated_.push_back(folder);
      // Fixes the order inside settling: the id file is written first, since the generator reads
      // the id from there. A failure in the generator thus has an id file to put back.
      EXPECT_EQ(read_hub_mark(folder), id) << "marked with the id recorded";
      if (regenerate_fails_) return std::unexpected(std::string("the profile could not be read"));
      // The network name that the notes quote, for example "inner-77777777" for the new id.
      return std::optional<std::string>("inner-" + id.substr(0, 8));
    };
    // A list of its own, separate from the registry file above. It is empty unless a case adds a
    // folder.
    world_.registered_folders = [this] { return registered_; };
    world_.engine = [] { return std::string("docker"); };
    world_.random = &random_;
    // The original's stack, made in its folder.
    objects_[kId] = {{Kind::Container, "hub-db-1", compose_labels(kId, "hub", hub_)},
                     {Kind::Volume, "hub_dbdata", {{"zimbrel.hub", kId}, {"com.docker.compose.project", "hub"}}}};
  }
  void TearDown() override {
    ::unsetenv("ZIMBREL_DATA_DIR");
    // With an error code `remove_all` does not throw, so a cleanup that fails cannot end the test
    // run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The copy takes `.zimbrel` along and so begins with the original's id file and record. What
  // differs is the folder itself: its path and its inode.
  fs::path copy_of_hub(const fs::path& where) const {
    fs::create_directories(where.parent_path());
    fs::copy(hub_, where, fs::copy_options::recursive);
    return where;
  }

  // An empty string stands for no readable id, so tests can compare without unpacking an optional.
  std::string id_in(const fs::path& folder) const { return read_hub_mark(folder).value_or(""); }

  // The registry's row of the hub with that id.
  static std::optional<DeploymentRecord> row(const std::string& id) {
    const auto rows = read_registry_records();
    // `found` points into the local `rows`, so the record is copied out before they go away.
    if (const auto* found = registry_row_of_hub(std::span(rows), id)) return *found;
    return std::nullopt;
  }

  fs::path root_, hub_;
  HubRecord original_;
  IdentityWorld world_;
  // The byte 0x77 is written as the hex digits "77", so sixteen of them give the 32 sevens of
  // `kNewId`. Each new id comes out the same, which lets the tests name it beforehand.
  testing::RepeatingRandom random_{{0x77}};
  std::map<std::string, std::vector<LabelledObject>> objects_;
  std::set<std::string> taken_;
  std::vector<std::string> registered_;
  std::vector<std::string> asked_;
  std::vector<fs::path> regenerated_;
  // `SetUp()` leaves this flag and the next as they are. They are set in a test that does not
  // rebuild its fixture; a table test that used them would have to clear them itself.
  bool engine_fails_ = false;
  bool regenerate_fails_ = false;
};

// A rename or a link leaves device and inode alone, so these folders are the hub whatever their
// path. For a moved hub the path is brought up to date in the record and in the row, and nothing
// else changes.
TEST_F(HubIdentity, TheSameFolderByAnyPathIsTheHubUnderItsProject) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& hub, const fs::path& root)> reach;
    HubStanding standing;
    bool moved;
  };
  const std::vector<Case> cases{
      {"as made", [](const fs::path& hub, const fs::path&) { return hub; }, HubStanding::Own, false},
      {"through a link",
       [](const fs::path& hub, const fs::path& root) {
         fs::create_directory_symlink(hub, root / "view");
         return root / "view";
       },
       HubStanding::Own, false},
      {"renamed",
       [](const fs::path& hub, const fs::path& root) {
         fs::rename(hub, root / "hub2");
         return root / "hub2";
       },
       HubStanding::Moved, true},
      {"its parent renamed",
       [](const fs::path& hub, const fs::path& root) {
         // The hub folder is first put inside `a`, and then `a` is renamed, so the path changes
         // without the last rename touching the hub folder itself.
         fs::create_directories(root / "a");
         fs::rename(hub, root / "a" / "hub");
         fs::rename(root / "a", root / "b");
         return root / "b" / "hub";
       },
       HubStanding::Moved, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run `SetUp()` once, so the loop tears down first. What the last
    // round sets up is removed by the framework's own `TearDown()`.
    TearDown();
    SetUp();
    const fs::path reached = c.reach(hub_, root_);
    // Asked before settling, which turns Moved into Own.
    auto standing = folder_standing(reached);
    ASSERT_TRUE(standing.has_value()) << standing.error();
    EXPECT_EQ(standing->standing, c.standing);
    auto settled = settle_hub_identity(reached, world_);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    ASSERT_TRUE(settled->record);
    EXPECT_EQ(settled->record->id, kId);
    // The project does not follow the folder's new name. The volume hub_dbdata belongs to the
    // project `hub`, and a project called `hub2` would start with empty volumes.
    EXPECT_EQ(settled->record->project, "hub") << "the project it was made with";
    EXPECT_EQ(id_in(reached), kId);
    EXPECT_TRUE(regenerated_.empty());
    EXPECT_TRUE(asked_.empty()) << "the engine is not asked";
    if (c.moved) {
      const std::string now = fs::canonical(reached).string();
      EXPECT_EQ(settled->record->path, now);
      EXPECT_EQ((*read_hub_record(reached).value()).path, now);
      ASSERT_TRUE(row(kId));
      EXPECT_EQ(row(kId)->path, now) << "the hub's row follows it";
      // A rename within one file system keeps the inode, so the row has to show the original's.
      EXPECT_EQ(row(kId)->inode, original_.folder.inode);
      ASSERT_EQ(settled->notes.size(), 1u);
      EXPECT_THAT(settled->notes[0], HasSubstr("moved from " + original_.path));
      // Settling twice is harmless: the second look finds record and folder in agreement, so the
      // note about the move is not repeated.
      EXPECT_EQ(folder_standing(reached)->standing, HubStanding::Own) << "settled once";
    } else {
      EXPECT_EQ(row(kId)->path, hub_.string());
      EXPECT_TRUE(settled->notes.empty());
      // A hub found in its place is not rewritten; its record is still equal to the one from
      // `SetUp()`.
      EXPECT_EQ(*read_hub_record(reached).value(), original_);
    }
  }
}

// A copy has the original's id file and record but another inode. It gets a new id, a project
// named after its folder and a compose file of its own, because starting it under the old names
// would work on the original's containers and volumes.
TEST_F(HubIdentity, ACopyBecomesAHubOfItsOwnAndTouchesNothingOfTheOriginal) {
  struct Case {
    const char* what;
    // Takes the fixture as a parameter and runs after `SetUp()`, so it works on the folders of its
    // own case.
    std::function<fs::path(HubIdentity& t)> make;
    std::string project;
  };
  // The folder's name is the project unless it is in use; then the first eight digits of the new
  // id are added, as in "hub-77777777". In the second case `hub` is the original's own project,
  // which has to be avoided even though `taken_` does not list it.
  const std::vector<Case> cases{
      {"beside", [](HubIdentity& t) { return t.copy_of_hub(t.root_ / "keep"); }, "keep"},
      {"under the same name elsewhere", [](HubIdentity& t) { return t.copy_of_hub(t.root_ / "else" / "hub"); },
       "hub-" + kNewId.substr(0, 8)},
      {"whose name another project holds",
       [](HubIdentity& t) {
         t.taken_.insert("keep");
         return t.copy_of_hub(t.root_ / "keep");
       },
       "keep-" + kNewId.substr(0, 8)},
      {"then the original moved",
       [](HubIdentity& t) {
         const fs::path copy = t.copy_of_hub(t.root_ / "keep");
         // The path in the copy's record now leads nowhere, but the original still stands beside
         // it as `hub2`, so the copy is not taken for the hub.
         fs::rename(t.hub_, t.root_ / "hub2");
         return copy;
       },
       "keep"},
      {"with its id file deleted",
       [](HubIdentity& t) {
         const fs::path copy = t.copy_of_hub(t.root_ / "keep");
         // The record alone, with the inode of another folder, is enough to show that this is a
         // copy.
         fs::remove(copy / ".zimbrel" / "hub-id");
         return copy;
       },
       "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const fs::path copy = c.make(*this);
    EXPECT_EQ(folder_standing(copy)->standing, HubStanding::Copy);
    auto settled = settle_hub_identity(copy, world_);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    ASSERT_TRUE(settled->record);
    EXPECT_EQ(settled->record->id, kNewId);
    EXPECT_EQ(id_in(copy), kNewId);
    EXPECT_EQ(settled->record->project, c.project);
    // The copy remembers where it came from, while its own id and path are new.
    EXPECT_EQ(settled->record->copied_from_id, kId);
    EXPECT_EQ(settled->record->copied_from_path, original_.path);
    EXPECT_EQ(regenerated_, std::vector<fs::path>{copy}) << "its compose file is marked with its own id";
    ASSERT_EQ(settled->notes.size(), 1u);
    EXPECT_THAT(settled->notes[0], HasSubstr("This folder is a copy of the hub in " + original_.path));
    EXPECT_THAT(settled->notes[0], HasSubstr("the compose project `" + c.project + "` and the network `inner-"));
    // The note also lists what the original's project holds, taken from the engine's objects for
    // the old id, so the user can see which data the copy does not share.
    EXPECT_THAT(settled->notes[0], HasSubstr("the compose project `hub` holds the containers hub-db-1; the volumes hub_dbdata"));
    EXPECT_EQ(folder_standing(copy)->standing, HubStanding::Own) << "said once";
    EXPECT_EQ(row(kId)->path, hub_.string()) << "the original's registration stays the original's";
  }
}

// The original's restore record and login stay the original's: the copy sets its copies aside and
// says so once, after saying what it became.
TEST_F(HubIdentity, ACopyStartsWithoutTheOriginalsRestoreRecordAndLogin) {
  // Both files are put into the original before it is copied, so each folder has them when
  // settling begins.
  std::ofstream(hub_ / ".zimbrel" / "restore.json") << R"({"backup": "/b", "safety_copies": ["hub_dbdata-before"]})";
  std::ofstream(hub_ / "hub_credentials.json") << R"({"version": 1})";
  const fs::path copy = copy_of_hub(root_ / "keep");
  auto settled = settle_hub_identity(copy, world_);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  // One note for what the folder became and one for each of the two files. The order is part of
  // the check, as the later notes make sense after the first.
  ASSERT_EQ(settled->notes.size(), 3u);
  EXPECT_THAT(settled->notes[0], HasSubstr("This folder is a copy of the hub in " + original_.path));
  EXPECT_THAT(settled->notes[1], HasSubstr("The record of a restore in this folder was the hub in " + original_.path));
  EXPECT_THAT(settled->notes[2], HasSubstr("does not use the hub in " + original_.path + "'s login"));
  EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "restore.json"));
  EXPECT_FALSE(fs::exists(copy / "hub_credentials.json"));
  EXPECT_TRUE(fs::exists(hub_ / ".zimbrel" / "restore.json")) << "the original's stays";
  EXPECT_TRUE(fs::exists(hub_ / "hub_credentials.json")) << "the original's stays";
  // The files are gone from the copy and it has its own id by now, so nothing is left to report.
  auto again = settle_hub_identity(copy, world_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->notes.empty()) << "said once";
}

// Two failures at different depths: the engine fails before the first write, the generator after
// the id file has been written. Both have to leave the copy as it was, so that a later attempt
// starts from the same standing.
TEST_F(HubIdentity, WhatCannotBeSettledChangesNothing) {
  const fs::path copy = copy_of_hub(root_ / "keep");
  const std::string record_before = testing::file_text(copy / ".zimbrel" / "hub.json");

  engine_fails_ = true;
  // Without the engine's answer it cannot be said what the original holds, so settling stops there
  // and does not guess.
  auto unanswered = settle_hub_identity(copy, world_);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_THAT(unanswered.error(), HasSubstr("Cannot connect to the Docker daemon"));
  EXPECT_THAT(unanswered.error(), HasSubstr("Nothing was changed"));

  engine_fails_ = false;
  regenerate_fails_ = true;
  auto unwritten = settle_hub_identity(copy, world_);
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_THAT(unwritten.error(), HasSubstr("the profile could not be read"));
  // The fixture has checked that the new id was in the file when the generator was called, so
  // finding the old one here shows that it was put back.
  EXPECT_EQ(id_in(copy), kId);
  EXPECT_EQ(testing::file_text(copy / ".zimbrel" / "hub.json"), record_before);
  EXPECT_EQ(folder_standing(copy)->standing, HubStanding::Copy);
}

// The record still knows this folder by its inode, so a missing id file is no sign of a copy: the
// id is written back from what is known, and the note says which file was missing.
TEST_F(HubIdentity, AnIdFileThatIsGoneOrAnothersInTheHubItselfIsSaidAsSuch) {
  fs::remove(hub_ / ".zimbrel" / "hub-id");
  auto settled = settle_hub_identity(hub_, world_);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(id_in(hub_), kId);
  ASSERT_EQ(settled->notes.size(), 1u);
  EXPECT_THAT(settled->notes[0], HasSubstr("id file " + (hub_ / ".zimbrel" / "hub-id").string() + " was missing"));

  // Another id in the id file: what the engine holds of this folder says which is the hub's.
  const std::string other_id(32, 'c');
  // The id file and the record now name different ids. The engine decides: the container with
  // `kId` was made in this folder, and nothing carries the other id.
  std::ofstream(hub_ / ".zimbrel" / "hub-id") << other_id << "\n";
  EXPECT_EQ(folder_standing(hub_)->standing, HubStanding::Disagreeing);
  auto mended = settle_hub_identity(hub_, world_);
  ASSERT_TRUE(mended.has_value()) << mended.error();
  EXPECT_EQ(id_in(hub_), kId);
  ASSERT_EQ(mended->notes.size(), 1u);
  EXPECT_THAT(mended->notes[0], HasSubstr("held the id " + other_id + ", which is not this hub's"));
  // Nothing tells: neither id's objects are here and the compose file carries neither.
  objects_.clear();
  std::ofstream(hub_ / ".zimbrel" / "hub-id") << other_id << "\n";
  auto other = settle_hub_identity(hub_, world_);
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error(), HasSubstr("records the id " + other_id));
  EXPECT_THAT(other.error(), HasSubstr("Put the hub's id back in " + (hub_ / ".zimbrel" / "hub-id").string() + "."));
  EXPECT_EQ(id_in(hub_), other_id) << "nothing was changed";

  fs::remove(hub_ / ".zimbrel" / "hub.json");
  // A directory in the record's place is an error and must not be read as "no record", which would
  // lead to a new record being written.
  fs::create_directory(hub_ / ".zimbrel" / "hub.json");
  auto unreadable = folder_standing(hub_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error(), HasSubstr("is not a file"));
}

// With no `hub.json` there is no inode to compare, so the folder is judged by the labels on the
// engine's objects and by the folders known to be registered. After one settling it has a record
// and is treated like the others.
TEST_F(HubIdentity, AHubMadeBeforeRecordsIsRecordedFromWhatItsObjectsCarry) {
  struct Case {
    const char* what;
    std::function<fs::path(HubIdentity& t)> make;
    bool copy;
    std::string project;
  };
  // In the moved case the containers name a folder that no longer exists, so the folder is taken
  // for the moved hub. In the copy cases the original is still there. If it never ran, no
  // container names its folder, and the list of registered folders leads to it.
  const std::vector<Case> cases{
      {"in its place", [](HubIdentity& t) { return t.hub_; }, false, "hub"},
      {"moved before", [](HubIdentity& t) {
         fs::rename(t.hub_, t.root_ / "moved");
         return t.root_ / "moved";
       }, false, "hub"},
      {"a copy beside its original", [](HubIdentity& t) { return t.copy_of_hub(t.root_ / "keep"); }, true, "keep"},
      {"a copy of a registered hub that never ran", [](HubIdentity& t) {
         t.objects_.clear();
         t.registered_.push_back(t.hub_.string());
         return t.copy_of_hub(t.root_ / "keep");
       }, true, "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Removed before the case runs, so a copy made by it has no record either.
    fs::remove(hub_ / ".zimbrel" / "hub.json");
    const fs::path folder = c.make(*this);
    EXPECT_EQ(folder_standing(folder)->standing, HubStanding::Unrecorded);
    auto settled = settle_hub_identity(folder, world_);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    ASSERT_TRUE(settled->record);
    EXPECT_EQ(settled->record->project, c.project);
    EXPECT_EQ(settled->record->id, c.copy ? kNewId : kId);
    EXPECT_EQ(settled->record->folder, folder_identity(folder));
    // A compose file is written again, and a note given, for copies alone; a hub that keeps its id
    // needs neither.
    EXPECT_EQ(regenerated_.size(), c.copy ? 1u : 0u);
    EXPECT_EQ(settled->notes.size(), c.copy ? 1u : 0u);
    EXPECT_EQ(folder_standing(folder)->standing, HubStanding::Own);
  }
}

// Where each hub is, as the registry's rows by id tell it, in the folder operations that break a
// path-keyed registry.
TEST_F(HubIdentity, TheRegistryKnowsEachHubByItsId) {
  const std::string kOther(32, 'b');
  // Makes a second complete hub with id file, record and row, named `green`. It has no objects in
  // the engine unless a case adds some.
  const auto second_hub = [&](const fs::path& where) {
    fs::create_directories(where / ".zimbrel");
    std::ofstream(where / ".zimbrel" / "hub-id") << kOther << "\n";
    EXPECT_TRUE(write_hub_record(where, new_hub_record(where, kOther, "docker")).has_value());
    EXPECT_TRUE(update_registry([&](RegistryFile& registry) {
                  register_hub(registry, "green", where.string(), std::nullopt, std::nullopt, "t");
                  // Returning true has the change saved.
                  return true;
                }).has_value());
  };
  struct Case {
    const char* what;
    std::function<void(HubIdentity& t)> check;
  };
  const std::vector<Case> cases{
      {"two hubs swap their folders' names",
       [&](HubIdentity& t) {
         const fs::path green = t.root_ / "green";
         second_hub(green);
         // Swaps the two names by way of a third. From here on the path `hub` holds green, and the
         // path `green` holds the original.
         fs::rename(t.hub_, t.root_ / "tmp");
         fs::rename(green, t.hub_);
         fs::rename(t.root_ / "tmp", green);
         ASSERT_TRUE(row(kId) && row(kOther));
         EXPECT_EQ(registered_hub_folder(*row(kId)), green.string()) << "found by its folder before any command";
         EXPECT_EQ(registered_hub_folder(*row(kOther)), t.hub_.string());
         // Between the two settlings both rows name the path `hub`: green's row has been
         // corrected, the original's not yet. It must not be touched before its own folder is
         // settled, as the path alone would have pointed at the wrong row.
         ASSERT_TRUE(settle_hub_identity(t.hub_, t.world_).has_value());
         EXPECT_EQ(row(kOther)->path, t.hub_.string()) << "green's row follows green";
         EXPECT_EQ(row(kId)->path, t.hub_.string()) << "the other row is not rewritten by path";
         ASSERT_TRUE(settle_hub_identity(green, t.world_).has_value());
         EXPECT_EQ(row(kId)->path, green.string());
         EXPECT_EQ(row(kOther)->path, t.hub_.string());
         EXPECT_TRUE(t.regenerated_.empty()) << "neither is taken for a copy";
       }},
      {"a folder put back from a copy",
       [](HubIdentity& t) {
         // The folder that ends up at the old path has the inode of the backup. The path is the
         // one on record and the folder that was there is gone, so it is taken for the hub, and
         // record and row get the new inode.
         t.copy_of_hub(t.root_ / "hub.bak");
         fs::remove_all(t.hub_);
         fs::rename(t.root_ / "hub.bak", t.hub_);
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         ASSERT_TRUE(settled->record);
         EXPECT_EQ(settled->record->id, kId) << "the hub itself, on its own volumes";
         EXPECT_EQ(settled->record->folder, folder_identity(t.hub_));
         EXPECT_EQ(row(kId)->inode, folder_identity(t.hub_)->inode);
         EXPECT_TRUE(t.regenerated_.empty());
         ASSERT_EQ(settled->notes.size(), 1u);
         EXPECT_THAT(settled->notes[0], HasSubstr("was put back at " + t.hub_.string()));
       }},
      {"a copy of a hub moved within its parent, the copy reached first",
       [](HubIdentity& t) {
         const fs::path copy = t.copy_of_hub(t.root_ / "hub.copy");
         // The row still shows the old path when the copy is settled. The copy must not claim it
         // on the grounds that the path is empty.
         fs::rename(t.hub_, t.root_ / "hub-moved");
         auto settled = settle_hub_identity(copy, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kNewId);
         EXPECT_EQ(row(kId)->path, t.hub_.string()) << "the original's row is the original's";
       }},
      {"the hub carried where the named folder is gone: undecided, then claimed",
       [](HubIdentity& t) {
         // Neither inode nor path matches the record, and the original is gone. The folder could
         // be the hub carried to another disk or a copy whose original was deleted, and a wrong
         // guess would either share volumes or start with empty ones.
         const fs::path carried = t.copy_of_hub(t.root_ / "disk2" / "hub");
         fs::remove_all(t.hub_);
         const std::string record_before = testing::file_text(carried / ".zimbrel" / "hub.json");
         auto settled = settle_hub_identity(carried, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         // Undecided is a result and not an error: the caller gets the note and nothing is
         // written.
         EXPECT_TRUE(settled->undecided);
         ASSERT_EQ(settled->notes.size(), 1u);
         EXPECT_THAT(settled->notes[0], HasSubstr("cannot be told"));
         EXPECT_THAT(settled->notes[0], HasSubstr("made in " + t.original_.path));
         EXPECT_THAT(settled->notes[0], HasSubstr("the containers hub-db-1"));
         EXPECT_THAT(settled->notes[0], HasSubstr("zimbrel hub regenerate --yes"));
         EXPECT_EQ(testing::file_text(carried / ".zimbrel" / "hub.json"), record_before) << "nothing changed";
         EXPECT_EQ(t.id_in(carried), kId);
         EXPECT_EQ(row(kId)->path, t.hub_.string());
         EXPECT_TRUE(t.regenerated_.empty());
         // The last argument is the user's answer that this folder is the hub. It then keeps the
         // old id, and the row moves to it.
         auto claimed = settle_hub_identity(carried, t.world_, true);
         ASSERT_TRUE(claimed.has_value()) << claimed.error();
         EXPECT_FALSE(claimed->undecided);
         EXPECT_EQ(claimed->record->id, kId);
         EXPECT_EQ(row(kId)->path, carried.string());
       }},
      {"an earlier release's hub moved and copied: undecided in either folder, then claimed",
       [](HubIdentity& t) {
         fs::remove(t.hub_ / ".zimbrel" / "hub.json");
         const fs::path moved = t.root_ / "hub-moved";
         fs::rename(t.hub_, moved);
         const fs::path copy = t.root_ / "hub-copy";
         fs::copy(moved, copy, fs::copy_options::recursive);
         // Both folders carry the same id file and have no record, and the place named by the
         // containers is gone. Asking in the first must not settle the second, so neither gets a
         // record.
         for (const fs::path& folder : {moved, copy}) {
           auto settled = settle_hub_identity(folder, t.world_);
           ASSERT_TRUE(settled.has_value()) << settled.error();
           EXPECT_TRUE(settled->undecided) << folder;
           EXPECT_FALSE(fs::exists(folder / ".zimbrel" / "hub.json")) << "nothing recorded in " << folder;
         }
         auto claimed = settle_hub_identity(moved, t.world_, true);
         ASSERT_TRUE(claimed.has_value()) << claimed.error();
         ASSERT_TRUE(claimed->record);
         EXPECT_EQ(claimed->record->id, kId);
         ASSERT_FALSE(claimed->notes.empty());
         EXPECT_THAT(claimed->notes.back(), HasSubstr("the hub made in " + t.hub_.string() + ", as you said"));
         ASSERT_TRUE(row(kId));
         EXPECT_EQ(row(kId)->path, moved.string()) << "the earlier release's row is the claimed hub's";
         // Once the row names the claimed folder, and that folder holds the id, the other one
         // needs no answer: it can only be a copy.
         auto other = settle_hub_identity(copy, t.world_);
         ASSERT_TRUE(other.has_value()) << other.error();
         ASSERT_TRUE(other->record);
         EXPECT_EQ(other->record->id, kNewId) << "the other folder is a copy, with an id of its own";
         EXPECT_EQ(row(kId)->path, moved.string());
       }},
      {"a copy whose settling was cut short after its record was written aside",
       [](HubIdentity& t) {
         const fs::path copy = t.copy_of_hub(t.root_ / "keep");
         // The state left by a settling that stopped halfway: id file and record aside agree on
         // the new id and on this folder, while `hub.json` is still the original's.
         HubRecord aside{kNewId, *folder_identity(copy), copy.string(), "keep", "docker", kId, t.original_.path};
         // As settling writes them: the id file first, then the record aside.
         std::ofstream(copy / ".zimbrel" / "hub-id") << kNewId << "\n";
         std::ofstream(copy / ".zimbrel" / "hub-settling.json") << hub_record_text(aside);
         EXPECT_EQ(folder_standing(copy)->standing, HubStanding::Settling);
         EXPECT_THAT(identity_disagreement(copy).value_or(""), HasSubstr("cut short"));
         auto settled = settle_hub_identity(copy, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         // The settling is finished from the record aside as it stands, with its id and project
         // kept. The generator runs again, since nothing tells whether it ran before the stop.
         EXPECT_EQ(*read_hub_record(copy).value(), aside);
         EXPECT_EQ(t.id_in(copy), kNewId);
         EXPECT_EQ(t.regenerated_, std::vector<fs::path>{copy});
         EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "hub-settling.json"));
         EXPECT_EQ(folder_standing(copy)->standing, HubStanding::Own);
       }},
      {"another hub's record put in",
       [&](HubIdentity& t) {
         const fs::path other = t.root_ / "other";
         fs::create_directories(other);
         // The record now names another folder and another id, but the id file and the container
         // made in this folder still say `kId`. Believing the record would make this hub a copy
         // with empty volumes.
         ASSERT_TRUE(write_hub_record(t.hub_, new_hub_record(other, kOther, "docker")).has_value());
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kId);
         EXPECT_EQ(settled->record->project, "hub");
         EXPECT_TRUE(t.regenerated_.empty()) << "never a new empty stack beside its own";
         ASSERT_EQ(settled->notes.size(), 1u);
         EXPECT_THAT(settled->notes[0], HasSubstr("was the record of another hub"));
       }},
      {"a project edited in the record",
       [](HubIdentity& t) {
         HubRecord edited = t.original_;
         // The labels on the containers and volumes say `hub`, and they outweigh the record, since
         // the edited name would lead to a new project without the data.
         edited.project = "edited";
         ASSERT_TRUE(write_hub_record(t.hub_, edited).has_value());
         EXPECT_TRUE(needs_settling(*folder_standing(t.hub_)));
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->project, "hub");
         EXPECT_EQ(read_hub_record(t.hub_).value()->project, "hub");
       }},
      {"a row of the earlier release is adopted",
       [](HubIdentity& t) {
         ASSERT_TRUE(update_registry([](RegistryFile& registry) {
                       // Leaves the rows as an earlier release wrote them, with a name and a path
                       // but nothing that identifies the folder.
                       for (auto& r : registry.deployments) r.hub_id.reset(), r.device.reset(), r.inode.reset();
                       return true;
                     }).has_value());
         // The folder itself is in order; it is the row that still lacks id and inode.
         EXPECT_TRUE(needs_settling(*folder_standing(t.hub_)));
         ASSERT_TRUE(settle_hub_identity(t.hub_, t.world_).has_value());
         ASSERT_TRUE(row(kId));
         EXPECT_EQ(row(kId)->inode, t.original_.folder.inode);
         EXPECT_FALSE(needs_settling(*folder_standing(t.hub_)));
       }},
      {"an earlier release's hub nothing carries takes a new id",
       [](HubIdentity& t) {
         // Engine, registry and record are all emptied, so the id file is the last trace. Nothing
         // shows whether this folder or some other one owns that id, and as no data hangs on it, a
         // new id costs nothing.
         t.objects_.clear();
         ASSERT_TRUE(update_registry([](RegistryFile& registry) {
                       registry.deployments.clear();
                       return true;
                     }).has_value());
         fs::remove(t.hub_ / ".zimbrel" / "hub.json");
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kNewId);
         EXPECT_EQ(t.id_in(t.hub_), kNewId);
         EXPECT_EQ(t.regenerated_, std::vector<fs::path>{t.hub_}) << "its compose file carries the new id";
       }},
      {"a compose file that carries another hub's mark",
       [&](HubIdentity& t) {
         // No mark is not a disagreement. Labels may be written in YAML as a map or as a list of
         // `name=value`, and the two files below make sure that both forms are read.
         EXPECT_EQ(identity_disagreement(t.hub_), std::nullopt) << "no mark yet";
         std::ofstream(t.hub_ / "docker-compose.yaml") << "services:\n  db:\n    labels:\n      zimbrel.hub: " << kId << "\n";
         EXPECT_EQ(identity_disagreement(t.hub_), std::nullopt);
         std::ofstream(t.hub_ / "docker-compose.yaml") << "services:\n  db:\n    labels:\n      - zimbrel.hub=" << kOther << "\n";
         EXPECT_THAT(identity_disagreement(t.hub_).value_or(""), HasSubstr("carries the mark " + kOther));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.check(*this);
  }
}

// One folder holds a hub's id at a time: the row is that hold, taken only while its folder no
// longer holds the id; a row in conflict is never acted through; a record aside that this folder's
// settling did not write is set aside.
TEST_F(HubIdentity, AHubsIdIsHeldByOneFolderAtATime) {
  const std::string kOther(32, 'b');
  const auto second_hub = [&](const fs::path& where) {
    fs::create_directories(where / ".zimbrel");
    std::ofstream(where / ".zimbrel" / "hub-id") << kOther << "\n";
    EXPECT_TRUE(write_hub_record(where, new_hub_record(where, kOther, "docker")).has_value());
    EXPECT_TRUE(update_registry([&](RegistryFile& registry) {
                  register_hub(registry, "green", where.string(), std::nullopt, std::nullopt, "t");
                  return true;
                }).has_value());
  };
  // Changes rows behind the hub's back, as a hand edit of the registry would, to see whether
  // settling believes them.
  const auto set_row = [](const std::string& name, const std::function<void(DeploymentRecord&)>& change) {
    ASSERT_TRUE(update_registry([&](RegistryFile& registry) {
                  for (auto& r : registry.deployments)
                    if (r.name == name) change(r);
                  return true;
                }).has_value());
  };
  struct Case {
    const char* what;
    std::function<void(HubIdentity& t)> check;
  };
  const std::vector<Case> cases{
      {"a spare at the old path taken as put back, then the moved hub reached: the moved one is the copy",
       [](HubIdentity& t) {
         // The spare has to be copied before the hub moves away. After the two renames it stands
         // at the path on record, while the real hub is in a folder that nothing points to.
         const fs::path spare = t.copy_of_hub(t.root_ / "spare");
         fs::create_directories(t.root_ / "elsewhere");
         const fs::path moved = t.root_ / "elsewhere" / "hub";
         fs::rename(t.hub_, moved);
         fs::rename(spare, t.hub_);
         auto put_back = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(put_back.has_value()) << put_back.error();
         EXPECT_EQ(put_back->record->id, kId);
         ASSERT_EQ(row(kId)->inode, folder_identity(t.hub_)->inode);
         // From the spare's side this looks just like a restored backup, so the guess is kept open
         // as a question until `answer_put_back` closes it.
         const auto guess = unanswered_put_back(t.hub_);
         ASSERT_TRUE(guess.has_value()) << "a put-back is a guess until answered";
         EXPECT_THAT(*guess, HasSubstr("a copy of it"));
         // This is the real hub by its inode, but the id has been taken by the folder at the old
         // path. Giving it back would leave two folders acting on one stack, so the later one
         // becomes the copy.
         auto reached = settle_hub_identity(moved, t.world_);
         ASSERT_TRUE(reached.has_value()) << reached.error();
         EXPECT_EQ(reached->record->id, kNewId) << "a folder whose row names another folder holding the id";
         EXPECT_EQ(t.id_in(moved), kNewId);
         EXPECT_THAT(reached->notes.front(), HasSubstr("held by " + t.hub_.string()));
         EXPECT_EQ(row(kId)->path, t.hub_.string()) << "the row does not flip";
         EXPECT_EQ(row(kId)->inode, folder_identity(t.hub_)->inode);
         // Reaching the folders by turns must not hand the row back and forth.
         ASSERT_TRUE(settle_hub_identity(t.hub_, t.world_).has_value());
         EXPECT_EQ(row(kId)->inode, folder_identity(t.hub_)->inode) << "nor when the spare is reached again";
         ASSERT_TRUE(answer_put_back(t.hub_).has_value());
         EXPECT_FALSE(unanswered_put_back(t.hub_));
       }},
      {"the moved hub reached first keeps the hold, and the spare at the old path is the copy",
       [](HubIdentity& t) {
         fs::create_directories(t.root_ / "elsewhere");
         const fs::path moved = t.root_ / "elsewhere" / "hub";
         fs::rename(t.hub_, moved);
         // The same two folders as in the case before, reached in the other order: the moved hub
         // comes first here and keeps its id.
         fs::copy(moved, t.hub_, fs::copy_options::recursive);
         auto reached = settle_hub_identity(moved, t.world_);
         ASSERT_TRUE(reached.has_value()) << reached.error();
         EXPECT_EQ(reached->record->id, kId);
         EXPECT_EQ(row(kId)->path, moved.string());
         auto spare = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(spare.has_value()) << spare.error();
         EXPECT_EQ(spare->record->id, kNewId);
         EXPECT_FALSE(unanswered_put_back(t.hub_));
         EXPECT_EQ(row(kId)->path, moved.string());
       }},
      {"the original found by the path its objects name is not taken for put back",
       [](HubIdentity& t) {
         const fs::path away = t.root_ / "x" / "y";
         fs::create_directories(away.parent_path());
         fs::rename(t.hub_, away);
         // Started where it stands now, and not reached by zimbrel since.
         t.objects_[kId] = {{Kind::Container, "hub-db-1", compose_labels(kId, "hub", away)}};
         // The path on record is filled again, but the container's label leads to `away`, where
         // the original still holds the id. So the folder here is a copy and not a hub put back.
         fs::copy(away, t.hub_, fs::copy_options::recursive);
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kNewId);
       }},
      {"the undecided case answered in the wrong folder, then the real hub reached",
       [](HubIdentity& t) {
         fs::create_directories(t.root_ / "far");
         const fs::path real = t.root_ / "far" / "hub";
         fs::rename(t.hub_, real);
         const fs::path wrong = t.root_ / "disk2" / "hub";
         fs::create_directories(wrong.parent_path());
         fs::copy(real, wrong, fs::copy_options::recursive);
         // The real hub is in `far`, which neither record nor engine names, so the folder asked
         // cannot tell whether it is the one.
         ASSERT_TRUE(settle_hub_identity(wrong, t.world_)->undecided);
         auto claimed = settle_hub_identity(wrong, t.world_, true);
         ASSERT_TRUE(claimed.has_value()) << claimed.error();
         EXPECT_EQ(row(kId)->path, wrong.string());
         auto reached = settle_hub_identity(real, t.world_);
         ASSERT_TRUE(reached.has_value()) << reached.error();
         // A wrong answer is not corrected by itself. That keeps the rule simple: whoever holds
         // the row keeps the id, even against the folder with the original inode.
         EXPECT_EQ(reached->record->id, kNewId) << "the answer holds: one folder holds the id";
         EXPECT_EQ(row(kId)->path, wrong.string());
         // Giving the same answer again in the folder that holds the id changes nothing.
         auto again = settle_hub_identity(wrong, t.world_, true);
         ASSERT_TRUE(again.has_value()) << again.error();
         EXPECT_EQ(again->record->id, kId);
       }},
      {"two folders answered one after the other: the second is a copy",
       [](HubIdentity& t) {
         const fs::path one = t.copy_of_hub(t.root_ / "d1" / "hub");
         const fs::path two = t.copy_of_hub(t.root_ / "d2" / "hub");
         fs::remove_all(t.hub_);
         ASSERT_TRUE(settle_hub_identity(one, t.world_, true).has_value());
         // The answer is the same as for the first folder, but the id is already held, so it no
         // longer counts and the folder gets an id of its own.
         auto second = settle_hub_identity(two, t.world_, true);
         ASSERT_TRUE(second.has_value()) << second.error();
         EXPECT_EQ(second->record->id, kNewId);
         EXPECT_EQ(row(kId)->path, one.string());
       }},
      {"a row given a copy's inode: the copy is no second owner, and the hub takes its row back",
       [&](HubIdentity& t) {
         const fs::path copy = t.copy_of_hub(t.root_ / "keep");
         const auto copy_inode = folder_identity(copy)->inode;
         // The row's inode now speaks for the copy and its path for the hub. The copy is still a
         // copy, because the hub's own folder holds the id, and settling the hub puts its inode
         // back into the row.
         set_row("hub", [&](DeploymentRecord& r) { r.inode = copy_inode; });
         auto settled = settle_hub_identity(copy, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kNewId);
         auto own = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(own.has_value()) << own.error();
         EXPECT_EQ(own->record->id, kId);
         EXPECT_EQ(row(kId)->inode, t.original_.folder.inode);
       }},
      {"a row given another hub's id beside that hub's own row: nothing acts through either",
       [&](HubIdentity& t) {
         second_hub(t.root_ / "green");
         // Two rows now claim `kId`. Choosing one could act on the wrong hub, so settling fails
         // and names both the row and the command that removes it.
         set_row("green", [&](DeploymentRecord& r) { r.hub_id = kId; });
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_FALSE(settled.has_value());
         EXPECT_THAT(settled.error(), HasSubstr("and so does the row `green`"));
         EXPECT_THAT(settled.error(), HasSubstr("zimbrel forget"));
         EXPECT_EQ(read_hub_record(t.hub_).value()->project, "hub");
       }},
      {"a row given another hub's id alone: its project is not taken",
       [&](HubIdentity& t) {
         second_hub(t.root_ / "green");
         // Removes the hub's own row, found by the row's own `id`, which is not the hub's id. The
         // lookups of `kId` below therefore find the changed row of green.
         ASSERT_TRUE(update_registry([&](RegistryFile& registry) { return remove_registry_records(registry, row(kId)->id) > 0; })
                         .has_value());
         set_row("green", [&](DeploymentRecord& r) {
           r.hub_id = kId;
           r.project = "green";
         });
         // Without the engine's objects the row is the one thing that speaks of a project, so this
         // shows that its `green` is not adopted. The folder it names holds `kOther`, and that
         // exposes it.
         t.objects_.clear();
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_FALSE(settled.has_value());
         EXPECT_THAT(settled.error(), HasSubstr("holds the id " + kOther));
         EXPECT_EQ(read_hub_record(t.hub_).value()->project, "hub");
         EXPECT_EQ(row(kId)->path, (t.root_ / "green").string()) << "the row is left to be forgotten";
       }},
      {"a record aside planted with another hub's id is set aside and not believed",
       [&](HubIdentity& t) {
         // The folder in this record is right and the id is not. A real settling writes the id
         // file first, so a record aside whose id differs from the id file was not written by one.
         HubRecord planted{kOther, *folder_identity(t.hub_), t.hub_.string(), "green", "docker", std::nullopt,
                           std::nullopt};
         std::ofstream(t.hub_ / ".zimbrel" / "hub-settling.json") << hub_record_text(planted);
         EXPECT_NE(folder_standing(t.hub_)->standing, HubStanding::Settling);
         EXPECT_EQ(identity_disagreement(t.hub_), std::nullopt);
         auto settled = settle_hub_identity(t.hub_, t.world_);
         ASSERT_TRUE(settled.has_value()) << settled.error();
         EXPECT_EQ(settled->record->id, kId);
         EXPECT_EQ(settled->record->project, "hub");
         ASSERT_FALSE(settled->notes.empty());
         EXPECT_THAT(settled->notes.front(), HasSubstr("set aside as"));
         EXPECT_FALSE(fs::exists(t.hub_ / ".zimbrel" / "hub-settling.json"));
         // The text is kept under another name, so nothing is lost if somebody needs it later.
         EXPECT_EQ(testing::file_text(t.hub_ / ".zimbrel" / "hub-settling.json.foreign"), hub_record_text(planted))
             << "moved aside, not deleted";
         EXPECT_EQ(t.id_in(t.hub_), kId);
       }},
      {"an earlier release's two hubs that swapped folders keep their own rows and projects",
       [&](HubIdentity& t) {
         const fs::path green = t.root_ / "green";
         second_hub(green);
         t.objects_[kOther] = {{Kind::Container, "green-db-1", compose_labels(kOther, "green", green)}};
         for (const fs::path& f : {t.hub_, green}) fs::remove(f / ".zimbrel" / "hub.json");
         ASSERT_TRUE(update_registry([](RegistryFile& registry) {
                       for (auto& r : registry.deployments) r.hub_id.reset(), r.device.reset(), r.inode.reset();
                       return true;
                     }).has_value());
         // After this swap the rows, which have nothing but paths left, both name the wrong
         // folder. The id files and the containers' labels still travel with the right hub, and
         // they have to win.
         fs::rename(t.hub_, t.root_ / "tmp");
         fs::rename(green, t.hub_);
         fs::rename(t.root_ / "tmp", green);
         for (const fs::path& f : {t.hub_, green}) {
           auto settled = settle_hub_identity(f, t.world_);
           ASSERT_TRUE(settled.has_value()) << settled.error();
         }
         ASSERT_TRUE(row(kOther) && row(kId));
         // Name and path are checked together: the row must follow its hub to the new path without
         // the two rows trading names.
         EXPECT_EQ(row(kOther)->name, "green");
         EXPECT_EQ(row(kOther)->path, t.hub_.string());
         EXPECT_EQ(read_hub_record(t.hub_).value()->project, "green");
         EXPECT_EQ(row(kId)->name, "hub");
         EXPECT_EQ(read_hub_record(green).value()->project, "hub");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.check(*this);
  }
}

// Both id files deleted: the compose file's mark is the folder's own only when what carries it was
// made in this folder or its row names this folder; a copy's is its original's, and nothing runs.
TEST_F(HubIdentity, BothIdFilesDeletedKeepTheMarkOnlyWhereItIsTheFolders) {
  struct Case {
    const char* what;
    std::function<fs::path(HubIdentity& t)> make;
    bool own;  // the folder is the hub its compose file names
  };
  const std::vector<Case> cases{
      {"in the hub, whose containers were made here", [](HubIdentity& t) { return t.hub_; }, true},
      {"in the hub that never ran, which its row names",
       [](HubIdentity& t) {
         // Settled once while the id files still exist, because this writes the folder's device
         // and inode into the row. With no containers, that row is what later tells the hub from
         // its copy.
         t.objects_.clear();
         EXPECT_TRUE(settle_hub_identity(t.hub_, t.world_).has_value()) << "its row gets its folder";
         return t.hub_;
       },
       true},
      {"in a copy", [](HubIdentity& t) { return t.copy_of_hub(t.root_ / "keep"); }, false},
      {"in a copy of a hub that never ran",
       [](HubIdentity& t) {
         t.objects_.clear();
         EXPECT_TRUE(settle_hub_identity(t.hub_, t.world_).has_value());
         return t.copy_of_hub(t.root_ / "keep");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const fs::path folder = c.make(*this);
    // Written after the case has made its folder, so hub and copy get the same mark `kId` and
    // differ just in what else speaks for them.
    std::ofstream(folder / "docker-compose.yaml") << "services:\n  db:\n    labels:\n      zimbrel.hub: " << kId << "\n";
    fs::remove(folder / ".zimbrel" / "hub-id");
    fs::remove(folder / ".zimbrel" / "hub.json");
    const auto standing = folder_standing(folder);
    ASSERT_TRUE(standing.has_value());
    EXPECT_EQ(standing->standing, HubStanding::Unmarked);
    EXPECT_EQ(standing->compose_mark, kId);
    EXPECT_TRUE(needs_settling(*standing));
    auto settled = settle_hub_identity(folder, world_);
    // Succeeds for the copy too, but without a record: there is nothing to settle until the user
    // has its compose file written again.
    ASSERT_TRUE(settled.has_value()) << settled.error();
    EXPECT_EQ(regenerated_, std::vector<fs::path>{}) << "the compose file is left as it is";
    if (c.own) {
      ASSERT_TRUE(settled->record);
      EXPECT_EQ(settled->record->id, kId);
      EXPECT_EQ(id_in(folder), kId);
      ASSERT_FALSE(settled->notes.empty());
      EXPECT_THAT(settled->notes[0], HasSubstr("were missing"));
      EXPECT_THAT(settled->notes[0], HasSubstr("carry the id " + kId + ", which was written back"));
      // After the id is written back, id file, record and compose file agree, so a second settling
      // has nothing to do.
      EXPECT_EQ(identity_disagreement(folder), std::nullopt);
      EXPECT_FALSE(needs_settling(*folder_standing(folder)));
      EXPECT_EQ(row(kId)->path, hub_.string());
    } else {
      EXPECT_FALSE(settled->record);
      EXPECT_EQ(id_in(folder), "") << "the original's id is not taken";
      // The refusal must speak of the missing id files. Saying that the mark is another hub's
      // would mislead, as the folder has no id to compare it with.
      const std::string refused = identity_disagreement(folder).value_or("");
      EXPECT_THAT(refused, HasSubstr("carries the mark " + kId));
      EXPECT_THAT(refused, HasSubstr("neither its id file"));
      EXPECT_THAT(refused, Not(HasSubstr("another hub's")));
      EXPECT_EQ(row(kId)->path, hub_.string()) << "the original's registration stays the original's";
      // Written again, the copy's compose file is its own, and so are its id, project and network.
      auto own = settle_unmarked_copy(folder, world_);
      ASSERT_TRUE(own.has_value()) << own.error();
      ASSERT_TRUE(own->record);
      EXPECT_EQ(own->record->id, kNewId);
      EXPECT_EQ(own->record->copied_from_id, kId);
      EXPECT_EQ(id_in(folder), kNewId);
      EXPECT_EQ(regenerated_, std::vector<fs::path>{folder});
      ASSERT_FALSE(own->notes.empty());
      EXPECT_THAT(own->notes[0], HasSubstr("This folder is a copy of the hub in " + hub_.string()));
      EXPECT_EQ(row(kId)->path, hub_.string());
    }
    if (c.own) {
      // The same call in the hub itself returns no record and leaves the id alone, so a caller can
      // make it without first finding out which kind of folder it has.
      auto own = settle_unmarked_copy(folder, world_);
      ASSERT_TRUE(own.has_value()) << own.error();
      EXPECT_FALSE(own->record) << "the hub itself is no copy";
      EXPECT_EQ(id_in(folder), kId);
    }
  }
}

TEST(HubRecordText, ReadsWhatItWritesAndRefusesWhatIsNoRecord) {
  // Fills in the two optional origin fields as well, so that the round trip covers the whole
  // record.
  const HubRecord record{std::string(32, 'a'), {2049, 77}, "/srv/hub", "hub", "podman", std::string(32, 'b'), "/srv/x"};
  auto read = hub_record_from_text(hub_record_text(record));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, record);
  // The first two texts are not a JSON object at all. The others have one wrong field: an id that
  // is not 32 digits long, a negative device, an empty project and an unknown engine. Refusing
  // them keeps a damaged record from being taken for a hub's identity.
  for (const char* text :
       {"", "[]", R"({"id":"x","folder":{"device":1,"inode":2},"path":"/a","project":"p","engine":"docker"})",
        R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","folder":{"device":-1,"inode":2},"path":"/a","project":"p","engine":"docker"})",
        R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","folder":{"device":1,"inode":2},"path":"/a","project":"","engine":"docker"})",
        R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","folder":{"device":1,"inode":2},"path":"/a","project":"p","engine":"lxc"})"})
    EXPECT_FALSE(hub_record_from_text(text).has_value()) << text;
}

}  // namespace
}  // namespace zimbrel::core
