/*
 * Exercises the file helpers against a real temporary folder: whole-file writes and reads,
 * owner-only copies, folder creation, canonical paths and the names of temporary siblings. The
 * fixture gives a test its own folder and a known umask, the test drives the helpers inside that
 * folder, and teardown restores the umask and removes the folder. Besides the returned result, the
 * tests look at what is left on disk: modes, number of entries, and whether a link's target was
 * touched. The name-reading test at the end needs no folder and runs without the fixture.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_bytes.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using zimbrel::testing::file_mode;
using zimbrel::platform::copy_file_owner_only;
using zimbrel::platform::create_folder;
using zimbrel::platform::create_folder_below;
using zimbrel::platform::create_private_folder;
using zimbrel::platform::FileAccess;
using zimbrel::platform::read_file;
using zimbrel::platform::write_file_atomic;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // The umask belongs to the whole process, so a changed one would leak into later tests if it
  // were not put back here.
  void TearDown() override {
    ::umask(old_umask_);
    // remove_all deletes symbolic links themselves and does not descend through them, so tests may
    // leave links behind in the folder.
    fs::remove_all(root_);
  }
  void set_umask(mode_t mask) { ::umask(mask); }
  // Counts direct entries only, dot files included, which is how a leftover temporary sibling
  // would show up.
  static size_t entries_in(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  fs::path root_;
  // Runs when the fixture is constructed, before SetUp: it sets 022 as the starting umask and
  // keeps the caller's one for TearDown. Tests that expect 0644 without calling set_umask depend
  // on this value.
  mode_t old_umask_ = ::umask(022);
};

TEST_F(FilesTest, WrittenFileReadsBackByteForByte) {
  // The explicit length of 35 keeps the text after the zero byte; without it the string would end
  // after the first 17 characters.
  std::string contents("line one\nline two\0with a zero byte\n", 35);
  contents += std::string(200000, 'x');  // larger than one read
  auto path = root_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, contents));
  auto read = read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, contents);
  EXPECT_EQ(entries_in(root_), 1u) << "the temporary sibling must be gone";
}

TEST_F(FilesTest, RewriteReplacesTheWholeOldContent) {
  auto path = root_ / "hub_lock.json";
  // The first version is longer on purpose: a write over the old bytes without truncation would
  // leave its tail after "short\n".
  ASSERT_TRUE(write_file_atomic(path, "a much longer first version of the file\n"));
  ASSERT_TRUE(write_file_atomic(path, "short\n"));
  EXPECT_EQ(read_file(path).value(), "short\n");
}

TEST_F(FilesTest, EmptyFileReadsAsEmptyText) {
  auto path = root_ / "empty";
  ASSERT_TRUE(write_file_atomic(path, ""));
  auto read = read_file(path);
  // The result converts to true when it holds a value, even an empty one, so this separates an
  // empty file from a failed read.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST_F(FilesTest, ReadingAMissingFileOrAFolderFails) {
  auto missing = read_file(root_ / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // On Linux a folder can be opened read-only and only reading it fails, so success in opening is
  // not enough to tell a file from a folder.
  auto folder = read_file(root_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST_F(FilesTest, PermissionsFollowTheAccessWhateverTheUmask) {
  struct Case {
    mode_t umask;
    FileAccess access;
    mode_t expected;
  };
  // Default access is 0666 with the umask bits removed: 022 gives 0644 and 002 gives 0664.
  // Owner-only must be 0600 under a umask that removes nothing as well as under one that removes
  // all group and other bits.
  const Case cases[] = {
      {022, FileAccess::Default, 0644},
      {002, FileAccess::Default, 0664},
      {000, FileAccess::OwnerOnly, 0600},
      {022, FileAccess::OwnerOnly, 0600},
      {077, FileAccess::OwnerOnly, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    set_umask(c.umask);
    // A new name per row, so the mode left by an earlier row cannot influence the next.
    auto path = root_ / ("file" + std::to_string(n++));
    ASSERT_TRUE(write_file_atomic(path, "secret", c.access));
    EXPECT_EQ(file_mode(path), c.expected) << "umask " << std::oct << c.umask;
  }
}

TEST_F(FilesTest, OwnerOnlyRewriteNarrowsAWiderFile) {
  auto path = root_ / "hub_credentials.json";
  ASSERT_TRUE(write_file_atomic(path, "{}", FileAccess::Default));
  ASSERT_EQ(file_mode(path), 0644);
  // The mode must follow the access asked for in this write, not the 0644 of the file being
  // replaced.
  ASSERT_TRUE(write_file_atomic(path, "{\"token\":1}", FileAccess::OwnerOnly));
  EXPECT_EQ(file_mode(path), 0600);
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // The target is a folder that is not empty, so the final rename fails after the data is written.
  auto target = root_ / "occupied";
  fs::create_directories(target / "inside");
  auto result = write_file_atomic(target, "new");
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The one entry is "occupied" itself.
  EXPECT_EQ(entries_in(root_), 1u) << "the temporary sibling must be removed";

  // The write does not create missing parent folders; it reports the missing one.
  auto into_missing = write_file_atomic(root_ / "no-such-folder" / "file", "x");
  ASSERT_FALSE(into_missing);
  EXPECT_EQ(into_missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, OwnerOnlyCopyReplacesAWiderFileAndRefusesALinkedTarget) {
  // With nothing masked, the 0600 expected below can only come from the copy itself.
  set_umask(0);
  const std::string contents = std::string(100000, 'y') + "\n";  // larger than one read
  ASSERT_TRUE(write_file_atomic(root_ / "source", contents));
  // The old target holds 200000 bytes against 100001 in the source, so a missing truncation would
  // show in the comparison.
  ASSERT_TRUE(write_file_atomic(root_ / "copy", std::string(200000, 'o')));
  ::chmod((root_ / "copy").c_str(), 0644);
  ASSERT_TRUE(copy_file_owner_only(root_ / "source", root_ / "copy"));
  EXPECT_EQ(read_file(root_ / "copy").value(), contents);
  EXPECT_EQ(file_mode(root_ / "copy"), 0600u);

  ASSERT_TRUE(write_file_atomic(root_ / "elsewhere", "kept\n"));
  fs::create_symlink(root_ / "elsewhere", root_ / "linked");
  auto copied = copy_file_owner_only(root_ / "source", root_ / "linked");
  ASSERT_FALSE(copied);
  // This is ELOOP, the error open gives for a link when told not to follow it.
  EXPECT_EQ(copied.error().error, std::errc::too_many_symbolic_link_levels);
  // The error carries the path that failed: the target here, the source in the missing-file case
  // below.
  EXPECT_EQ(copied.error().path, root_ / "linked");
  EXPECT_EQ(read_file(root_ / "elsewhere").value(), "kept\n");

  const auto missing = copy_file_owner_only(root_ / "missing", root_ / "copy2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().path, root_ / "missing");
}

TEST_F(FilesTest, PrivateFolderIsOwnerOnlyEvenWhenItExisted) {
  // A plain mkdir would now give 0777, so 0700 has to be set by the function.
  set_umask(0);
  auto fresh = root_ / "a" / "b" / "secrets";
  ASSERT_TRUE(create_private_folder(fresh));
  EXPECT_EQ(file_mode(fresh), 0700);
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));

  auto existing = root_ / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::all);
  ASSERT_TRUE(create_private_folder(existing));
  EXPECT_EQ(file_mode(existing), 0700);
}

// A link in a private or mounted folder's place is refused, and the folder it leads to keeps its
// mode and stays empty; so is a link at any part that create_folder_below makes.
TEST_F(FilesTest, FolderCreationNeverFollowsALinkInTheFoldersPlace) {
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  // These bits add up to 0755, the mode checked again once every refused call has been made.
  fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(root_ / "hub");
  fs::create_symlink(outside, root_ / "hub" / "secrets");
  // A dangling link needs its own case: an existence check that follows links reports nothing
  // there, and creating through it would make "nowhere".
  fs::create_symlink(root_ / "nowhere", root_ / "hub" / "dangling");
  const auto linked = make_error_code(zimbrel::platform::StoredFileErrc::linked);
  for (const fs::path& path : {root_ / "hub" / "secrets", root_ / "hub" / "dangling"}) {
    EXPECT_EQ(create_private_folder(path).error(), linked) << path;
    EXPECT_EQ(zimbrel::platform::create_mounted_folder(path).error(), linked) << path;
  }
  EXPECT_EQ(linked.message(), "a symbolic link, which is not followed here");
  // Here the link is the first part of the relative path, not the last; the next case puts it
  // behind a real folder.
  EXPECT_EQ(create_folder_below(root_ / "hub", "secrets/inner").error(), linked);
  fs::create_directories(root_ / "hub" / ".zimbrel");
  fs::create_symlink(outside, root_ / "hub" / ".zimbrel" / "seed");
  EXPECT_EQ(create_folder_below(root_ / "hub", ".zimbrel/seed/more").error(), linked);
  EXPECT_EQ(file_mode(outside), 0755);
  EXPECT_EQ(entries_in(outside), 0u);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  ASSERT_TRUE(create_folder_below(root_ / "hub", "configs/a/b"));
  EXPECT_TRUE(fs::is_directory(root_ / "hub" / "configs" / "a" / "b"));
  EXPECT_TRUE(create_folder_below(root_ / "hub", "configs/a")) << "an existing folder is fine";
  ASSERT_TRUE(write_file_atomic(root_ / "hub" / "file", "x"));
  EXPECT_EQ(create_folder_below(root_ / "hub", "file/below").error(), std::errc::not_a_directory);
}

TEST_F(FilesTest, FolderCreationRefusesAFile) {
  auto file = root_ / "plain";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  EXPECT_FALSE(create_folder(file));
  EXPECT_FALSE(create_private_folder(file));
  // A mode change made before checking the file type would leave 0700 here.
  EXPECT_EQ(file_mode(file), 0644) << "a refused path keeps its permissions";
  ASSERT_TRUE(create_folder(root_ / "x" / "y"));
  EXPECT_TRUE(create_folder(root_ / "x" / "y")) << "an existing folder is fine";
}

}  // namespace

namespace {

TEST_F(FilesTest, CanonicalPathTextResolvesLinksOrKeepsThePath) {
  fs::create_directories(root_ / "real" / "data");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // The temporary folder may itself lie behind a link, so the expected text starts from its
  // resolved form.
  auto canonical_root = fs::canonical(root_);
  EXPECT_EQ(zimbrel::platform::canonical_path_text(root_ / "link" / "data" / ".." / "data"),
            (canonical_root / "real" / "data").string());
  EXPECT_EQ(zimbrel::platform::canonical_path_text("/no/such/folder/x"), "/no/such/folder/x");
  // The byte ff is never valid in UTF-8; it comes back as the replacement character U+FFFD,
  // encoded ef bf bd.
  EXPECT_EQ(zimbrel::platform::canonical_path_text("/no/such/\xff"), "/no/such/\xef\xbf\xbd");
}

}  // namespace

namespace {

TEST(TemporarySiblingName, ReadsTheWritersOwnNamesOnly) {
  using zimbrel::platform::read_temporary_sibling_name;
  using zimbrel::platform::TemporarySibling;
  struct Case {
    const char* name;
    std::optional<TemporarySibling> read;
  };
  // The accepted form is a dot, the target name, a dot, the process id, a dash, a number and
  // ".tmp". The target may contain dots, so the id is what follows the last dot before the suffix:
  // the first row gives "docker-compose.yaml.bak" and 4242. Refused are an empty target, a
  // missing, non-numeric or zero id, a missing second number, anything after ".tmp", and
  // 99999999999, which does not fit a 32-bit process id.
  const Case cases[] = {
      {".docker-compose.yaml.bak.4242-0.tmp", TemporarySibling{"docker-compose.yaml.bak", 4242}},
      {".hub_lock.json.7-12.tmp", TemporarySibling{"hub_lock.json", 7}},
      {".a.1-0.tmp", TemporarySibling{"a", 1}},
      {"docker-compose.yaml.tmp", std::nullopt},
      {".docker-compose.yaml.tmp", std::nullopt},
      {"..1-0.tmp", std::nullopt},
      {".a.x-0.tmp", std::nullopt},
      {".a.1-.tmp", std::nullopt},
      {".a.-1.tmp", std::nullopt},
      {".a.0-0.tmp", std::nullopt},
      {".a.1-0.tmp.bak", std::nullopt},
      {".a.99999999999-0.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_temporary_sibling_name(c.name), c.read) << c.name;
  // The writer's own temporary names read back as what they are.
  const std::string own = zimbrel::platform::temporary_sibling("hub/hub_config.yaml").filename().string();
  ASSERT_TRUE(read_temporary_sibling_name(own));
  // Only the file name is recovered; the "hub" folder is not part of the sibling's name.
  EXPECT_EQ(read_temporary_sibling_name(own)->target, "hub_config.yaml");
  EXPECT_EQ(read_temporary_sibling_name(own)->pid, static_cast<long>(::getpid()));
}

}  // namespace

