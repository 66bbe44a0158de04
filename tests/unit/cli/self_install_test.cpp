#include "cli/self_install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/environment.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::cli {
namespace {

const std::string kMarker(kManagedPathMarker);

TEST(SelfInstallQuote, SingleQuotesEveryFolderThatCanBeOneEntry) {
  struct Case {
    std::string folder;
    std::optional<std::string> quoted;
  };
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
  const std::string line = "PATH=\"$PATH\":'/opt/z'; export PATH " + kMarker;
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

TEST(SelfInstallProfile, ComparesWholeEntriesOfTheManagedLineOnly) {
  const std::string profile = "export PATH=/opt/z:$PATH\nPATH=\"$PATH\":'/opt/zz':'/it'\\''s'; export PATH " +
                              kMarker + "\n";
  // A folder only on another line, or a prefix of an entry, is not there yet.
  auto prefix = add_folder_to_profile(profile, "/opt/z");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->change, PathChange::added);
  EXPECT_EQ(prefix->text, "export PATH=/opt/z:$PATH\nPATH=\"$PATH\":'/opt/zz':'/it'\\''s':'/opt/z'; export PATH " + kMarker +
                              "\n");

  for (const std::string folder : {"/opt/zz", "/it's"}) {
    auto again = add_folder_to_profile(profile, folder);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->change, PathChange::already_present) << folder;
    EXPECT_EQ(again->text, profile);
  }
}

TEST(SelfInstallProfile, RefusesWhatItCannotWriteOrReadBack) {
  EXPECT_FALSE(add_folder_to_profile("", "/a:b").has_value());
  for (const std::string edited : {"PATH=\"$PATH\":/bare; export PATH ", "PATH=\"$PATH\":'/open; export PATH ",
                                   "export PATH=\"$PATH:/x\" "}) {
    SCOPED_TRACE(edited);
    const std::string profile = edited + kMarker + "\n";
    EXPECT_FALSE(add_folder_to_profile(profile, "/opt/z").has_value());
  }
}

class SelfInstallHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("zimbrel_self_install_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path home_;
  platform::MapEnvironment env_;
};

TEST_F(SelfInstallHome, SecondRunFindsTheFolderAndLeavesTheProfileAlone) {
  {
    std::ofstream(home_ / ".profile") << "# mine\n";
  }
  std::filesystem::permissions(home_ / ".profile", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(add_folder_to_user_path("/opt/z", env_), PathChange::added);
  const auto first = read(home_ / ".profile");
  EXPECT_EQ(first, "# mine\nPATH=\"$PATH\":'/opt/z'; export PATH " + kMarker + "\n");
  EXPECT_EQ(add_folder_to_user_path("/opt/z", env_), PathChange::already_present);
  EXPECT_EQ(read(home_ / ".profile"), first);
  EXPECT_EQ(std::filesystem::status(home_ / ".profile").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SelfInstallHome, ALinkedProfileIsEditedWhereItLives) {
  std::filesystem::create_directories(home_ / "dotfiles");
  { std::ofstream(home_ / "dotfiles" / "profile") << "x=1\n"; }
  std::filesystem::create_symlink(home_ / "dotfiles" / "profile", home_ / ".profile");
  EXPECT_EQ(add_folder_to_user_path("/opt/z", env_), PathChange::added);
  EXPECT_TRUE(std::filesystem::is_symlink(home_ / ".profile"));
  EXPECT_EQ(read(home_ / "dotfiles" / "profile"), "x=1\nPATH=\"$PATH\":'/opt/z'; export PATH " + kMarker + "\n");
}

TEST(SelfInstallFolder, DirIsMadeAbsoluteWithoutFollowingLinks) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(install_folder(std::filesystem::path("bin")), cwd / "bin");
  EXPECT_EQ(install_folder(std::filesystem::path("./tools/../bin/")), cwd / "tools" / ".." / "bin");
  EXPECT_EQ(install_folder(std::filesystem::path("/opt/z")), std::filesystem::path("/opt/z"));
  auto own = install_folder(std::nullopt);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(std::filesystem::exists(*own / "unit_tests")) << own->string();
}

}  // namespace
}  // namespace zimbrel::cli
