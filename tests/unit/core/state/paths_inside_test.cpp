/*
 * Checks path helpers that take a base folder and a name given as text: a comparison of two paths
 * by their parts, a join that answers a path or nothing, and a removal that answers an error text
 * or nothing. The comparison runs on plain values, while the fixture tests build a small tree in a
 * new temporary folder and act on real files, links and permissions. The removal answers nothing
 * both when it removed something and when it declined, so those tests also look at the disk.
 */
#include "core/state/paths_inside.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

class PathsInside : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() fills in the X letters in place, so it needs a writable buffer. canonical() leaves
    // no link in folder_ itself, so the links a test meets are those it made.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-inside-XXXXXX").string();
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(folder_ / "configs" / "deep");
    put(folder_ / "configs" / "deep" / "a.yaml");
    put(folder_ / "mesh.env");
    fs::create_directories(folder_ / "outside");
    put(folder_ / "outside" / "b.yaml");
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have left configs read-only, and remove_all() could not empty it then. The error
    // code keeps a folder that is already gone from throwing.
    fs::permissions(folder_ / "configs", fs::perms::owner_all, ec);
    fs::remove_all(folder_, ec);
  }
  static void put(const fs::path& path) { std::ofstream(path) << "x"; }
  fs::path folder_;
};

TEST(LiesInside, ComparesWholePartsAndIgnoresATrailingSeparator) {
  struct Case {
    fs::path inner;
    fs::path outer;
    bool inside;
  };
  // /srv/hubx begins with the text /srv/hub, but its second part is hubx, so it is outside; a
  // plain prefix test would accept it.
  const Case cases[] = {
      {"/srv/hub", "/srv/hub", true},
      {"/srv/hub/data/db", "/srv/hub", true},
      {"/srv/hub/data", "/srv/hub/", true},
      {"/srv/hub", "/srv/hub/", true},
      {"/srv/hubx", "/srv/hub", false},
      {"/srv", "/srv/hub", false},
      {"/home/user", "/srv/hub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
}

TEST_F(PathsInside, RefusesNamesThatLeaveOrNameNothing) {
  fs::create_symlink(folder_ / "outside", folder_ / "link");
  fs::create_symlink(folder_ / "configs", folder_ / "inner-link");
  // inner-link leads back into folder_ and configs/deep/.. would end at configs, yet both are
  // refused: a link or a .. is enough, wherever it leads.
  for (const char* name : {"", "   ", "/etc/passwd", "\\\\server\\share", "\\configs", "~/configs", "~",
                           "C:configs", "c:\\configs", "configs/../mesh.env", "..", "configs/deep/..", ".", "./",
                           "link/b.yaml", "link", "inner-link/deep/a.yaml", "missing.yaml", "configs/missing",
                           "configs/deep/a.yaml/more"}) {
    EXPECT_EQ(join_inside_folder(folder_, name), std::nullopt) << '"' << name << '"';
  }
}

TEST_F(PathsInside, JoinsExistingPartsAndSkipsEmptyOnes) {
  const struct {
    const char* name;
    fs::path expected;
  } table[] = {
      {"mesh.env", "mesh.env"},
      {"  mesh.env\t", "mesh.env"},
      {"./configs//deep/./a.yaml", "configs/deep/a.yaml"},
      {"configs\\deep\\a.yaml", "configs/deep/a.yaml"},
      {"configs/deep/", "configs/deep"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(join_inside_folder(folder_, row.name), folder_ / row.expected) << row.name;
  }
}

TEST_F(PathsInside, RemovesFilesAndOnlyEmptyFolders) {
  EXPECT_EQ(remove_listed_path(folder_, "mesh.env"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "mesh.env"));
  EXPECT_EQ(remove_listed_path(folder_, "mesh.env"), std::nullopt);  // already gone

  // A folder that still holds a.yaml stays, and that is no error. Once the file is gone the same
  // call removes it.
  EXPECT_EQ(remove_listed_path(folder_, "configs/deep"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "configs" / "deep" / "a.yaml"));
  EXPECT_EQ(remove_listed_path(folder_, "configs/deep/a.yaml"), std::nullopt);
  EXPECT_EQ(remove_listed_path(folder_, "configs/deep"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "configs" / "deep"));

  fs::create_symlink(folder_ / "outside", folder_ / "link");
  EXPECT_EQ(remove_listed_path(folder_, "link/b.yaml"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "outside" / "b.yaml"));
  EXPECT_EQ(remove_listed_path(folder_, "../outside"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "outside"));
}

TEST_F(PathsInside, AFileThatCannotBeRemovedIsReported) {
  if (::geteuid() == 0) {
    // The superuser may empty a read-only folder, but no one may remove a file of /proc.
    const fs::path proc = fs::canonical("/proc/self");
    const auto error = remove_listed_path(proc, "status");
    EXPECT_EQ(error, (proc / "status").string() + ": " + std::strerror(EPERM));
    EXPECT_TRUE(fs::exists(proc / "status"));
    return;
  }
  put(folder_ / "configs" / "kept.yaml");
  // Removing a file needs write permission on its folder, not on the file. Read and search stay,
  // so exists() can still look inside.
  fs::permissions(folder_ / "configs", fs::perms::owner_read | fs::perms::owner_exec);
  const auto error = remove_listed_path(folder_, "configs/kept.yaml");
  EXPECT_EQ(error, (folder_ / "configs" / "kept.yaml").string() + ": " + std::strerror(EACCES));
  EXPECT_TRUE(fs::exists(folder_ / "configs" / "kept.yaml"));
}

}  // namespace
}  // namespace zimbrel::core
