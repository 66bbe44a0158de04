/*
 * Checks loading and saving of a hub's profile, hub_config.yaml, in temporary folders. Several
 * tests take one valid fixture text, change a single part of it, write it to a folder and load it,
 * so a refusal can be traced to that part. Refusals are compared by error kind and message. Saving
 * is checked by loading back, by the file's mode and by the copy in the reporter's seed folder.
 */
#include "core/state/profile.hpp"
#include "core/state/reporter_seed.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

// The base fixture with one text replaced (which must occur once).
std::string base_with(const std::string& find, const std::string& replace) {
  std::string text = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
  // A second search from at + 1 finds a repeated text. Throwing keeps a changed fixture from
  // silently turning an edited case into an unedited one.
  const std::size_t at = text.find(find);
  if (at == std::string::npos || text.find(find, at + 1) != std::string::npos)
    throw std::logic_error("fixture edit does not match once: " + find);
  return text.replace(at, find.size(), replace);
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-profile-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path hub_with(const std::string& name, const std::string& text) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    std::ofstream(folder / "hub_config.yaml", std::ios::binary) << text;
    return folder;
  }
  fs::path root_;
};

TEST_F(ProfileTest, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t variant;  // index in ProfileError::Value
    std::string message;  // {file} and {folder} stand for the paths
  };
  // The kind is judged before the version and the config: version 9 with an empty config is
  // reported as an engine deployment. An absent version line counts as an earlier release, while
  // an absent kind makes the file unreadable. For broken YAML the expected message stops before
  // the parser's own words.
  const Case cases[] = {
      {"earlier version", base_with("version: '2.0'", "version: '1.0'"), 3,
       "The hub in {folder} was written by an earlier zimbrel (its profile is version 1.0, this one reads version "
       "2.0) and cannot be read by this one. It has to be created again: `zimbrel hub create`."},
      {"no version", base_with("version: '2.0'\n", ""), 3,
       "The hub in {folder} was written by an earlier zimbrel (its profile is unversioned, this one reads version "
       "2.0) and cannot be read by this one. It has to be created again: `zimbrel hub create`."},
      {"another kind, whatever its version and config", "version: '9'\nkind: engine\nconfig: {}\n", 2,
       "{file} describes a engine deployment, not a hub one"},
      {"config without minio", base_with("\n  minio:\n", "\n  minio_elsewhere:\n"), 1,
       "{file} is not a readable hub profile: missing field `minio`"},
      {"broken YAML", "version: '2.0'\nkind: [hub\n", 1, "{file} is not a readable hub profile: "},
      {"no kind", base_with("kind: hub\n", ""), 1, "{file} is not a readable hub profile: missing field `kind`"},
      {"bytes that are not UTF-8", "version: '2.0'\nkind: h\xFF\n", 1,
       "{file} is not a readable hub profile: its bytes are not UTF-8 text"},
      {"empty", "", 1, "{file} is not a readable hub profile: the file is empty"},
      {"blank lines only", "\n  \n\t\n", 1, "{file} is not a readable hub profile: the file is empty"},
  };
  for (const auto& c : cases) {
    const fs::path folder = hub_with(c.name, c.text);
    auto loaded = load_profile(folder);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().value.index(), c.variant) << c.name << ": " << loaded.error().message();
    std::string expected = c.message;
    if (auto at = expected.find("{file}"); at != std::string::npos)
      expected.replace(at, 6, (folder / "hub_config.yaml").string());
    if (auto at = expected.find("{folder}"); at != std::string::npos) expected.replace(at, 8, folder.string());
    // Compares as much of the message as the expected text is long, so that a parser's detail may
    // follow.
    EXPECT_EQ(loaded.error().message().substr(0, expected.size()), expected) << c.name;
  }
}

TEST_F(ProfileTest, AProfilePastItsBoundIsNotRead) {
  // The edit changes nothing: the text is a valid profile. resize_file() then pads it with zero
  // bytes to one byte past the limit, and the message must speak of the size, not of the content.
  const fs::path folder = hub_with("huge", base_with("version: '2.0'", "version: '2.0'"));
  fs::resize_file(folder / "hub_config.yaml", kProfileFileLimit + 1);
  auto loaded = load_profile(folder);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), (folder / "hub_config.yaml").string() +
                                          " is not a readable hub profile: it is larger than 16 MiB, more than a "
                                          "profile ever holds");
}

TEST_F(ProfileTest, AnUnquotedVersionReadsLikeAQuotedOne) {
  auto quoted = load_profile(hub_with("quoted", base_with("version: '2.0'", "version: \"2.0\"")));
  // Bare 2.0 is a number in YAML, and it must still arrive as the text 2.0 rather than as 2.
  auto plain = load_profile(hub_with("plain", base_with("version: '2.0'", "version: 2.0")));
  ASSERT_TRUE(quoted) << quoted.error().message();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(quoted->version, "2.0");
  EXPECT_EQ(plain->version, "2.0");
  EXPECT_EQ(plain->config.internal_network, "hub_net");
}

TEST_F(ProfileTest, FilesThatCannotBeReadAreIoErrors) {
  // A folder of that name passes has_hub_profile() but cannot be read as a file, so a true answer
  // there does not promise that loading works.
  fs::create_directories(root_ / "dir" / "hub_config.yaml");
  fs::create_directories(root_ / "none");
  EXPECT_TRUE(has_hub_profile(root_ / "dir")) << "any entry of that name counts";
  EXPECT_FALSE(has_hub_profile(root_ / "none"));
  for (const fs::path& folder : {root_ / "dir", root_ / "none"}) {
    auto loaded = load_profile(folder);
    ASSERT_FALSE(loaded) << folder;
    EXPECT_TRUE(std::holds_alternative<ProfileError::Io>(loaded.error().value)) << loaded.error().message();
  }
}

TEST_F(ProfileTest, SavedProfilesLoadBackOwnerOnly) {
  auto loaded = load_profile(hub_with("source", file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml")));
  ASSERT_TRUE(loaded) << loaded.error().message();
  const records::Profile profile = new_hub_profile(loaded->config);
  EXPECT_EQ(profile.version, "2.0");
  EXPECT_EQ(profile.kind, "hub");
  EXPECT_EQ(profile.backend, "docker");

  const fs::path target = root_ / "target";
  fs::create_directories(target);
  ASSERT_TRUE(save_profile(target, profile));
  // rfind() with position 0 tests whether the file begins with this text, so the order of the
  // first three keys and the quotes round the version are fixed too.
  EXPECT_EQ(file_text(target / "hub_config.yaml").rfind("version: '2.0'\nkind: hub\nbackend: docker\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((target / "hub_config.yaml").c_str(), &st), 0);
  // Masking keeps the nine permission bits: reading and writing for the owner, nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_profile(target);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, profile);

  auto nowhere = save_profile(root_ / "missing" / "folder", profile);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(std::holds_alternative<ProfileError::Io>(nowhere.error().value));
}

// The reporter's seed copy is derived, and written first: one that cannot be written (a file where
// its folder goes) leaves the profile as it was.
TEST_F(ProfileTest, ASeedThatCannotBeWrittenLeavesTheProfileAsItWas) {
  const std::string before = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
  const fs::path folder = hub_with("hub", before);
  auto loaded = load_profile(folder);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Without an enabled reporter the case would prove nothing, since it rests on the seed copy
  // being written.
  ASSERT_TRUE(loaded->config.reporter && loaded->config.reporter->enabled);
  records::Profile changed = *loaded;
  changed.config.internal_network = "changed_net";
  // A regular file named .zimbrel makes it impossible to create the folder of that name, even for
  // the superuser, whom permissions would not stop.
  std::ofstream(folder / ".zimbrel", std::ios::binary) << "a file where the folder goes\n";

  auto saved = save_profile(folder, changed);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::holds_alternative<ProfileError::Io>(saved.error().value)) << saved.error().message();
  EXPECT_EQ(file_text(folder / "hub_config.yaml"), before);
  EXPECT_EQ(file_text(folder / ".zimbrel"), "a file where the folder goes\n");

  // With the obstacle gone the same save works, which shows that nothing else stopped it. The seed
  // copy and the profile then hold equal bytes.
  fs::remove(folder / ".zimbrel");
  ASSERT_TRUE(save_profile(folder, changed));
  EXPECT_NE(file_text(folder / "hub_config.yaml"), before);
  EXPECT_EQ(file_text(reporter_seed_folder(folder) / "hub_config.yaml"), file_text(folder / "hub_config.yaml"));
}

}  // namespace
}  // namespace zimbrel::core
