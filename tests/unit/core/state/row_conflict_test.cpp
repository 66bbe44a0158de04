/*
 * Builds real hub folders on disk, makes deployment rows that name them by path, id, device and
 * inode, and checks which rows are judged to conflict with what the folders hold. The fixture
 * supplies the folders and rows, and a table of cases arranges them. One parameterised test passes
 * each arrangement to `hub_row_conflict` and compares the sentence it returns. A separate test
 * checks `rows_to_forget`. A row takes its identity from a folder when the folder is made, so
 * later moves or removals leave the row describing the earlier state.
 */
#include "core/state/row_conflict.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "core/state/hub_record.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::DeploymentRecord;
using ::testing::HasSubstr;

// The two ids share no character, so a substring match on one can't succeed by way of the other.
const std::string kX(32, 'a');
const std::string kY(32, 'b');

// Hub folders under a temporary root, and rows naming them.
class RowConflict : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-rows-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X's in `pattern`, so the next line reads the real
    // folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder holding the id in its id file (or, with `record_only`, in its record alone).
  FolderIdentity hub(const std::string& name, const std::string& id, bool record_only = false) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder / ".zimbrel");
    const FolderIdentity identity = *folder_identity(folder);
    if (record_only) {
      // A fatal `ASSERT_` can't be used here because the helper returns a value.
      EXPECT_TRUE(write_hub_record(folder, HubRecord{id, identity, folder.string(), name, "docker", {}, {}}).has_value());
    } else {
      std::ofstream(folder / ".zimbrel" / "hub-id") << id << "\n";
    }
    return identity;
  }
  DeploymentRecord row(const std::string& name, std::optional<std::string> id, const std::string& folder,
                       std::optional<FolderIdentity> identity, std::string kind = "hub") {
    DeploymentRecord r;
    r.id = "row-" + name;
    r.name = name;
    r.path = (root_ / folder).string();
    r.kind = std::move(kind);
    r.project = name;
    r.hub_id = std::move(id);
    // Without an identity the row keeps its default device and inode, so only its path and id can
    // tie it to a folder.
    if (identity) {
      r.device = identity->device;
      r.inode = identity->inode;
    }
    return r;
  }
  // A rename keeps the folder's inode, so a row made earlier still matches the folder under its
  // new name.
  void move(const std::string& from, const std::string& to) { fs::rename(root_ / from, root_ / to); }

  // Public because the case lambdas, which are not members, build paths from it.
  fs::path root_;
};

struct Case {
  const char* name;
  // Makes the folders and answers the rows; the first row is the one judged.
  std::function<std::vector<DeploymentRecord>(RowConflict&)> make;
  std::string conflict;  // a part of the sentence; empty: the row agrees with itself
};

class RowConflictCases : public RowConflict, public ::testing::WithParamInterface<Case> {};

TEST_P(RowConflictCases, JudgesTheRow) {
  const Case& c = GetParam();
  const std::vector<DeploymentRecord> rows = c.make(*this);
  const auto conflict = hub_row_conflict(rows, rows.front());
  if (c.conflict.empty()) {
    // The streamed `*conflict` is evaluated only when the expectation fails, which is when there
    // is a value to read.
    EXPECT_FALSE(conflict.has_value()) << *conflict;
    return;
  }
  ASSERT_TRUE(conflict.has_value());
  EXPECT_THAT(*conflict, HasSubstr(c.conflict));
  EXPECT_THAT(*conflict, HasSubstr(fmt::format("`{}` ({})", rows.front().name, rows.front().path)))
      << "names the row by its name and path";
  // A copy of the row, not one of the span, is judged alike.
  const DeploymentRecord copy = rows.front();
  EXPECT_EQ(hub_row_conflict(rows, copy), conflict);
}

// Of two rows with one id, the one to forget is the one that does not name the folder at hand.
TEST_F(RowConflict, NamesTheRowsToForget) {
  const auto own = row("keep", kX, "keep", hub("keep", kX));
  const auto stray = row("stray", kX, "stray", hub("stray", kY));
  const std::vector rows{own, stray};
  // The folder decides the answer, not the row judged: both calls give `stray`, whose own folder
  // holds `kY` although the row says `kX`.
  EXPECT_EQ(rows_to_forget(rows, own, root_ / "keep"), std::vector<std::string>{"stray"});
  EXPECT_EQ(rows_to_forget(rows, stray, root_ / "keep"), std::vector<std::string>{"stray"});
  // No row names this folder, so both are listed.
  EXPECT_EQ(rows_to_forget(rows, own, root_ / "elsewhere"), (std::vector<std::string>{"keep", "stray"}));
  // Having the right path is not enough: this row says `kY`, the folder at `keep` holds `kX`, and
  // the row is listed even with no rival.
  const auto alone = row("alone", kY, "keep", std::nullopt);
  EXPECT_EQ(rows_to_forget(std::vector{alone}, alone, root_ / "keep"), std::vector<std::string>{"alone"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowConflictCases,
    ::testing::Values(
        Case{"Agrees", [](RowConflict& t) { return std::vector{t.row("a", kX, "a", t.hub("a", kX))}; }, ""},
        Case{"HeldByRecordAlone",
             [](RowConflict& t) { return std::vector{t.row("a", kX, "a", t.hub("a", kX, true))}; }, ""},
        Case{"MovedWithinItsParent",
             [](RowConflict& t) {
               // The row must be made before the move, so that it keeps the old path with the
               // inode now found at `a2`.
               auto r = t.row("a", kX, "a", t.hub("a", kX));
               t.move("a", "a2");
               return std::vector{r};
             },
             ""},
        Case{"MovedAwayAndNothingAtItsPath",
             [](RowConflict& t) {
               auto r = t.row("a", kX, "a", t.hub("a", kX));
               fs::create_directories(t.root_ / "far");
               t.move("a", "far/a");
               return std::vector{r};
             },
             ""},
        Case{"SwappedNamesWithAnotherHub",
             [](RowConflict& t) {
               auto a = t.row("a", kX, "a", t.hub("a", kX));
               auto b = t.row("b", kY, "b", t.hub("b", kY));
               // The spare name `t` is needed because a rename onto a non-empty folder fails.
               // Afterwards path `a` holds `kY`, yet row `a` agrees, since its inode leads to the
               // folder now named `b`, which holds `kX`.
               t.move("a", "t");
               t.move("b", "a");
               t.move("t", "b");
               return std::vector{a, b};
             },
             ""},
        // A put-back: another folder at the path holding the id, the recorded one gone.
        Case{"PutBackAtItsPath",
             [](RowConflict& t) {
               auto r = t.row("a", kX, "a", t.hub("a", kX));
               fs::remove_all(t.root_ / "a");
               t.hub("a", kX);
               return std::vector{r};
             },
             ""},
        Case{"AnEarlierReleasesRow",
             [](RowConflict& t) { return std::vector{t.row("a", std::nullopt, "a", std::nullopt)}; }, ""},
        Case{"NotAHubRow",
             [](RowConflict& t) {
               // The ids differ, which would be a conflict for a hub row; the kind `engine`
               // exempts it.
               t.hub("a", kY);
               return std::vector{t.row("a", kX, "a", std::nullopt, "engine")};
             },
             ""},
        Case{"TwoRowsWithOneId",
             [](RowConflict& t) {
               return std::vector{t.row("a", kX, "a", t.hub("a", kX)), t.row("b", kX, "b", t.hub("b", kY))};
             },
             "and so does the row `b`"},
        Case{"GivenAnotherHubsInode",
             [](RowConflict& t) {
               // The path holds the row's own id, but that doesn't settle it while the recorded
               // inode leads to a folder with `kY`.
               t.hub("a", kX);
               return std::vector{t.row("a", kX, "a", t.hub("b", kY))};
             },
             "the folder at its path holds the id " + kX + ", and the folder it names by device and inode"},
        Case{"GivenAnotherHubsId",
             [](RowConflict& t) { return std::vector{t.row("a", kY, "a", t.hub("a", kX))}; },
             "the folder at its path holds the id " + kX + "."},
        Case{"AnotherIdAtItsPathAndItsFolderNotFound",
             [](RowConflict& t) {
               auto r = t.row("a", kX, "a", t.hub("a", kX));
               fs::create_directories(t.root_ / "far");
               t.move("a", "far/a");
               // This folder makes the difference from the case where nothing is at the path: the
               // same move is then accepted.
               t.hub("a", kY);
               return std::vector{r};
             },
             "is not found beside it"},
        Case{"AnotherIdInTheRecordAloneAtItsPath",
             [](RowConflict& t) {
               auto r = t.row("a", kX, "a", t.hub("a", kX));
               fs::remove_all(t.root_ / "a");
               // The id is in the record alone, so it must be read from there. The new folder may
               // reuse the old inode, and the expected text stops at the id, leaving open what
               // follows it.
               t.hub("a", kY, true);
               return std::vector{r};
             },
             "holds the id " + kY}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::core
