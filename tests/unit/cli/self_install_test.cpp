/*
 * Checks how a folder gets onto the user's PATH, from plain text functions up to the built
 * program. The quoting and profile tests work on strings alone. The SelfInstallHome tests run the
 * same edit on real files, in a temporary home folder that HOME points to in a map environment, so
 * the home of whoever runs the tests stays as it is. The expectations spell out the managed line
 * in full, with its marker at the end, so a change to its shape has to be made here too. The last
 * home test starts the real binary and compares what it prints, and the final test covers how the
 * folder itself is chosen.
 */
#include "cli/self_install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/map_environment.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::cli {
namespace {

// A std::string, so that the expected lines below can be put together with +.
const std::string kMarker(kManagedPathMarker);

// Within single quotes the shell expands nothing, so `$HOME`, backticks and double quotes pass
// through as they are. A single quote in the folder closes the quoted part, is escaped, and opens
// it again: `/it's` becomes `'/it'\''s'`. A colon separates PATH entries, so a folder that holds
// one can't be a single entry and gets no quoted form; nor do a line break, a NUL byte or an empty
// folder.
TEST(SelfInstallQuote, SingleQuotesEveryFolderThatCanBeOneEntry) {
  struct Case {
    std::string folder;
    std::optional<std::string> quoted;
  };
  // The NUL case passes its length, 4, since a plain literal would end at `/a` and be a folder
  // that can be quoted.
  const std::vector<Case> cases = {
      {"/opt/zimbrel/bin", "'/opt/zimbrel/bin'"},
      {"/home/a b/$HOME/`x`/\"q\"", "'/home/a b/$HOME/`x`/\"q\"'"},
      {"/it's", "'/it'\\''s'"},
      {"/a:b", std::nullopt},
      {"/a\nb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(sh_quote_path_entry(c.folder), c.quoted);
  }
}

TEST(SelfInstallProfile, AddsTheManagedLineKeepingEveryOtherByte) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // `"$PATH"` stands first, so the shell searches the new folder after the ones it already had.
  const std::string line = "PATH=\"$PATH\":'/opt/z'; export PATH " + kMarker;
  // A profile without a final line end gets one first, or the managed line would run on from
  // `umask 022`. In the last case a managed line exists already: the folder goes behind `/first`
  // on that line and no second line is made, while the `\r\n` ends and the missing end after `b=2`
  // stay as they were.
  const std::vector<Case> cases = {
      {"empty profile", "", line + "\n"},
      {"ends with a line end", "umask 022\n", "umask 022\n" + line + "\n"},
      {"no final line end", "umask 022", "umask 022\n" + line + "\n"},
      {"existing line gets the folder after its own",
       "a=1\r\nPATH=\"$PATH\":'/first'; export PATH " + kMarker + "\r\nb=2",
       "a=1\r\nPATH=\"$PATH\":'/first':'/opt/z'; export PATH " + kMarker + "\r\nb=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edit = add_folder_to_profile(c.before, "/opt/z");
    ASSERT_TRUE(edit.has_value()) << edit.error();
    EXPECT_EQ(edit->change, PathChange::added);
    EXPECT_EQ(edit->text, c.after);
  }
}

// Only the line with the marker decides whether a folder is there, and it is compared entry by
// entry: `/opt/z` is neither the `/opt/zz` entry nor found through the user's own export line, so
// it is added, and that export line is left alone.
TEST(SelfInstallProfile, ComparesWholeEntriesOfTheManagedLineOnly) {
  const std::string profile = "export PATH=/opt/z:$PATH\nPATH=\"$PATH\":'/opt/zz':'/it'\\''s'; export PATH " +
                              kMarker + "\n";
  // A folder only on another line, or a prefix of an entry, is not there yet.
  auto prefix = add_folder_to_profile(profile, "/opt/z");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->change, PathChange::added);
  EXPECT_EQ(prefix->text, "export PATH=/opt/z:$PATH\nPATH=\"$PATH\":'/opt/zz':'/it'\\''s':'/opt/z'; export PATH " + kMarker +
                              "\n");

  // `/it's` stands on the line in its quoted form, `'/it'\''s'`, and must still be recognised. The
  // text comes back unchanged, so a repeated run doesn't make the line longer.
  for (const std::string folder : {"/opt/zz", "/it's"}) {
    auto again = add_folder_to_profile(profile, folder);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->change, PathChange::already_present) << folder;
    EXPECT_EQ(again->text, profile);
  }
}

// A folder that can't be quoted is refused even for an empty profile. The others are marked lines
// whose entries can't be read back: a bare entry, a quote that is never closed, and a line of
// another shape. The edit gives an error for them and doesn't rewrite what it can't parse.
TEST(SelfInstallProfile, RefusesWhatItCannotWriteOrReadBack) {
  EXPECT_FALSE(add_folder_to_profile("", "/a:b").has_value());
  for (const std::string edited : {"PATH=\"$PATH\":/bare; export PATH ", "PATH=\"$PATH\":'/open; export PATH ",
                                   "export PATH=\"$PATH:/x\" "}) {
    SCOPED_TRACE(edited);
    // The marker makes each of these the managed line; without it they would be ordinary lines,
    // and `/opt/z` would simply be added below.
    const std::string profile = edited + kMarker + "\n";
    EXPECT_FALSE(add_folder_to_profile(profile, "/opt/z").has_value());
  }
}

// Gives each test an empty home folder and an environment that holds only HOME. SHELL is thus
// unset unless a test sets it, and the shells are then told from the files alone.
class SelfInstallHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    home_ = std::filesystem::temp_directory_path() / ("zimbrel_self_install_" + std::to_string(::getpid()));
    // A run that died before TearDown may have left a folder under the same process id.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Reads in binary, so line ends are compared byte for byte. A file that can't be opened reads as
  // empty text.
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path home_;
  platform::MapEnvironment env_;
};

// The file names and what happened to each, in order.
std::vector<std::pair<std::string, PathChange>> changes_of(
    const std::expected<std::vector<StartupFileChange>, std::string>& changes) {
  std::vector<std::pair<std::string, PathChange>> out;
  // An ASSERT can't be used in a function that returns a value, so an error is recorded as a
  // failure and the list stays empty.
  if (!changes) {
    ADD_FAILURE() << changes.error();
    return out;
  }
  for (const auto& change : *changes) out.emplace_back(change.file.name, change.change);
  return out;
}

using Changes = std::vector<std::pair<std::string, PathChange>>;
constexpr PathChange added = PathChange::added;
// In the table test below, `c.present` is a list of files, while `present` on its own is this
// constant.
constexpr PathChange present = PathChange::already_present;

TEST_F(SelfInstallHome, SecondRunFindsTheFolderAndLeavesTheProfileAlone) {
  {
    std::ofstream(home_ / ".profile") << "# mine\n";
  }
  // Owner-only access is set before the first run: a profile written anew with default permissions
  // would usually be readable by others too, and the last check would show it.
  std::filesystem::permissions(home_ / ".profile", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(changes_of(add_folder_to_user_path("/opt/z", env_)), (Changes{{".profile", added}}));
  const auto first = read(home_ / ".profile");
  EXPECT_EQ(first, "# mine\nPATH=\"$PATH\":'/opt/z'; export PATH " + kMarker + "\n");
  EXPECT_EQ(changes_of(add_folder_to_user_path("/opt/z", env_)), (Changes{{".profile", present}}));
  EXPECT_EQ(read(home_ / ".profile"), first);
  EXPECT_EQ(std::filesystem::status(home_ / ".profile").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Replacing `.profile` itself would turn the link into a plain file and leave the one in
// `dotfiles` behind, so both the link and the text of its target are checked.
TEST_F(SelfInstallHome, ALinkedProfileIsEditedWhereItLives) {
  std::filesystem::create_directories(home_ / "dotfiles");
  { std::ofstream(home_ / "dotfiles" / "profile") << "x=1\n"; }
  std::filesystem::create_symlink(home_ / "dotfiles" / "profile", home_ / ".profile");
  EXPECT_EQ(changes_of(add_folder_to_user_path("/opt/z", env_)), (Changes{{".profile", added}}));
  EXPECT_TRUE(std::filesystem::is_symlink(home_ / ".profile"));
  EXPECT_EQ(read(home_ / "dotfiles" / "profile"), "x=1\nPATH=\"$PATH\":'/opt/z'; export PATH " + kMarker + "\n");
}

// Signs of a shell are its files in the home folder or SHELL. In the bash and zsh mix SHELL is
// `/bin/sh`, yet both get the folder, because `.bash_profile` and `.zprofile` exist. Zsh is served
// through `.zshenv`, made when missing, and `.zprofile` is not edited. With nothing to go by,
// `.profile` is made.
TEST_F(SelfInstallHome, EveryShellTheUserHasGetsTheFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // files in the home folder beforehand
    std::optional<std::string> shell;
    // In the order the changes are reported, since the lists are compared as they stand. Files
    // that are not in `present` are expected to be created.
    std::vector<std::string> edited;
  };
  const std::vector<Case> cases = {
      {"nothing known", {}, std::nullopt, {".profile"}},
      {"bash as the login shell, no files", {}, "/bin/bash", {".profile", ".bashrc"}},
      {"bash reads its own login file before ~/.profile",
       {".bash_profile", ".profile"},
       std::nullopt,
       {".bash_profile", ".bashrc", ".profile"}},
      {"~/.bash_login when there is no ~/.bash_profile", {".bash_login", ".bashrc"}, std::nullopt,
       {".bash_login", ".bashrc"}},
      {"zsh as the login shell", {}, "/usr/bin/zsh", {".zshenv"}},
      {"a zsh profile and a bash profile", {".bash_profile", ".zprofile"}, "/bin/sh",
       {".bash_profile", ".bashrc", ".zshenv"}},
      {"only a plain ~/.profile for sh", {".profile"}, "/bin/dash", {".profile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to empty the home folder itself.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    for (const auto& file : c.present) std::ofstream(home_ / file) << "# " << file << "\n";
    if (c.shell) {
      env_.set("SHELL", *c.shell);
    } else {
      // Otherwise the shell of the case before would still be set.
      env_.unset("SHELL");
    }
    Changes first;
    for (const auto& file : c.edited) first.emplace_back(file, added);
    EXPECT_EQ(changes_of(add_folder_to_user_path("/opt/z", env_)), first);
    // A snapshot of the whole folder after the first run. It serves the text checks, the count of
    // files and the comparison after the second run.
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(home_))
      after[entry.path().filename().string()] = read(entry.path());
    for (const auto& file : c.edited) {
      const std::string before =
          std::ranges::find(c.present, file) != c.present.end() ? "# " + file + "\n" : std::string();
      // For a file that was not made, the map hands back empty text, which can't equal the
      // expected line, so the missing file fails here.
      EXPECT_EQ(after[file], before + "PATH=\"$PATH\":'/opt/z'; export PATH " + kMarker + "\n") << file;
    }
    for (const auto& file : c.present) {
      if (std::ranges::find(c.edited, file) == c.edited.end()) {
        EXPECT_EQ(after[file], "# " + file + "\n") << file;
      }
    }
    // The files from before plus those newly made. For `.bash_profile` and `.profile` with bash
    // that is 2 plus the new `.bashrc`, so 3.
    EXPECT_EQ(after.size(), std::set<std::string>(c.present.begin(), c.present.end()).size() +
                                std::ranges::count_if(c.edited, [&](const std::string& file) {
                                  return std::ranges::find(c.present, file) == c.present.end();
                                }))
        << "no other file is made";

    // A second run finds the folder everywhere and writes nothing.
    Changes second;
    for (const auto& file : c.edited) second.emplace_back(file, present);
    EXPECT_EQ(changes_of(add_folder_to_user_path("/opt/z", env_)), second);
    for (const auto& [file, text] : after) EXPECT_EQ(read(home_ / file), text) << file;
  }
}

// The edits are not undone when a later one fails: `.bash_profile` is done before `.bashrc` turns
// out to be a folder. The error therefore begins with the file that failed and ends with the one
// already changed.
TEST_F(SelfInstallHome, AFileThatCannotBeEditedNamesItselfAndWhatChanged) {
  { std::ofstream(home_ / ".bash_profile") << "x=1\n"; }
  std::filesystem::create_directories(home_ / ".bashrc");  // a folder where the file should be
  auto changes = add_folder_to_user_path("/opt/z", env_);
  ASSERT_FALSE(changes.has_value());
  EXPECT_TRUE(changes.error().starts_with("~/.bashrc: ")) << changes.error();
  EXPECT_TRUE(changes.error().ends_with("; ~/.bash_profile was changed")) << changes.error();
}

// SHELL is bash, but `.zprofile` shows that zsh is used too, so three files get the folder, and
// `.zprofile` itself keeps its text.
TEST_F(SelfInstallHome, TheProgramSaysWhichFilesChangedAndWhen) {
  { std::ofstream(home_ / ".bash_profile") << "x=1\n"; }
  { std::ofstream(home_ / ".zprofile") << "y=2\n"; }
  // Runs the built program with the test's home folder. The deadline ends a program that hangs,
  // and a program that could not be run is a failure with an empty output.
  const auto run = [this] {
    platform::Command command(ZIMBREL_BINARY, {"self", "install", "--dir", "/opt/z"});
    command.set_env("HOME", home_.string());
    command.set_env("SHELL", "/bin/bash");
    auto ran = platform::run_captured(command, {.deadline = std::chrono::seconds(60), .stop = {}});
    if (!ran) ADD_FAILURE() << ran.error().text();
    return ran ? *ran : platform::Output{};
  };
  const auto first = run();
  EXPECT_EQ(first.status.code, 0) << first.err;
  // The whole error stream is compared, so one extra line would fail. The file column is as wide
  // as the longest name plus two blanks: `~/.bash_profile` has 15 characters, so the 9 of
  // `~/.bashrc` are followed by 8 blanks.
  EXPECT_EQ(first.err,
            "  \u2713 Added /opt/z to your PATH in 3 files:\n"
            "  ~/.bash_profile  read by bash login shells: from the next login\n"
            "  ~/.bashrc        read by other bash shells: in every shell started from now on\n"
            "  ~/.zshenv        read by every zsh: in every shell started from now on\n"
            "  Shells that are already running keep the PATH they have.\n");
  EXPECT_EQ(read(home_ / ".zprofile"), "y=2\n");
  const auto bash_profile = read(home_ / ".bash_profile");

  const auto second = run();
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(second.err, "  /opt/z is already on your PATH.\n");
  EXPECT_EQ(read(home_ / ".bash_profile"), bash_profile);
}

// The leading `./` and the trailing slash go, but `tools/..` stays: if `tools` is a link, its
// parent is not the current folder, and folding the two would name another place.
TEST(SelfInstallFolder, DirIsMadeAbsoluteWithoutFollowingLinks) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(install_folder(std::filesystem::path("bin")), cwd / "bin");
  EXPECT_EQ(install_folder(std::filesystem::path("./tools/../bin/")), cwd / "tools" / ".." / "bin");
  EXPECT_EQ(install_folder(std::filesystem::path("/opt/z")), std::filesystem::path("/opt/z"));
  // With no folder given, the running program's own folder is used, here the one that holds the
  // test program `unit_tests`.
  auto own = install_folder(std::nullopt);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(std::filesystem::exists(*own / "unit_tests")) << own->string();
}

}  // namespace
}  // namespace zimbrel::cli
