/*
 * Checks the numbered copies, called generations, that are kept of a hub's files so that an
 * earlier state can be restored. A save copies the profile, the compose file, configs and secrets
 * into a folder named after the given time, and records the lock's file state beside them. A
 * restore puts both back but leaves the lock's history and frozen entries as they are now. The
 * tests also cover how names are parsed and ordered, which generations are pruned, and what a
 * missing or damaged record does to a restore.
 */
#include "core/state/generations.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/hub_builder.hpp"
#include "core/state/lock_file.hpp"
#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using ::testing::ElementsAre;

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Sets up a small hub whose files all carry a v1 text, so a later v2 text shows whether a file was
// restored or left alone.
class GenerationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-generations-XXXXXX").string();
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
    put(folder_ / "hub_config.yaml", "profile v1");
    put(folder_ / "docker-compose.yaml", "compose v1");
    fs::create_directories(folder_ / "configs" / "nested");
    put(folder_ / "configs" / "tarrow.yaml", "tarrow v1");
    // This file lies one folder deeper than saves reach; the tests use it to show that it is
    // neither copied nor removed.
    put(folder_ / "configs" / "nested" / "deep.yaml", "deep");
    fs::create_directories(folder_ / "secrets");
    put(folder_ / "secrets" / "access.json", "secret v1");
    // No lock file exists yet, so this starts from an empty lock. Layout, generated_by, files and
    // pins go into a generation; the frozen entry does not, and serves to show that a restore
    // keeps the current one.
    Lock lock = read_lock(folder_);
    lock.layout = 7;
    lock.generated_by = "0.20.0";
    lock.files = {{"docker-compose.yaml", "aa"}};
    lock.pins = {{"gateway", Pin{"caddy:2", "sha256:1"}}};
    lock.frozen["tarrow"] = Frozen{3};
    ASSERT_TRUE(write_lock(folder_, lock));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Dereferences without a check, so the name must be a valid generation number.
  fs::path generation(std::string_view name) { return *generation_folder(folder_, name); }
  fs::path folder_;
};

TEST_F(GenerationsTest, NamesAreGenerationNumbersAndListInNumberOrder) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  };
  // A name is decimal digits with at most one leading plus, and must fit 64 bits:
  // 18446744073709551615 is the largest accepted and the next number overflows to none.
  // generation_folder refuses the same names, so text such as "../12" never becomes a path.
  const Case cases[] = {{"12", 12},          {"+999", 999},       {"0999", 999}, {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
                        {"3.tmp", std::nullopt}, {"latest", std::nullopt}, {"", std::nullopt},
                        {"../12", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(generation_number(c.name), c.number) << c.name;
    EXPECT_EQ(generation_folder(folder_, c.name).has_value(), c.number.has_value()) << c.name;
  }
  EXPECT_TRUE(list_generations(folder_).empty());
  for (auto name : {"1000", "+999", "notes", "0999", "3.tmp"}) fs::create_directories(generations_root(folder_) / name);
  put(generations_root(folder_) / "5", "a file counts too");
  // Sorting is by number, not by text, which would put 1000 before 5. Two spellings of 999 are
  // both kept, each under its own name.
  EXPECT_THAT(list_generations(folder_), ElementsAre("5", "+999", "0999", "1000"));
}

TEST_F(GenerationsTest, SaveCopiesTheHubsFilesOwnerOnlyWithTheLocksFileState) {
  // The time is passed in, so the name of the generation is known beforehand.
  auto name = save_generation(folder_, 1700000000);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "1700000000");
  const fs::path saved = generation(*name);
  EXPECT_EQ(file_text(saved / "hub_config.yaml"), "profile v1");
  EXPECT_EQ(file_text(saved / "docker-compose.yaml"), "compose v1");
  EXPECT_EQ(file_text(saved / "configs" / "tarrow.yaml"), "tarrow v1");
  EXPECT_EQ(file_text(saved / "secrets" / "access.json"), "secret v1");
  EXPECT_FALSE(fs::exists(saved / "configs" / "nested"));
  // The record is compared as exact text. It holds no frozen entries and no history, although the
  // lock has a frozen one.
  EXPECT_EQ(file_text(saved / "generation.json"),
            "{\n  \"layout\": 7,\n  \"generated_by\": \"0.20.0\",\n  \"files\": {\n    \"docker-compose.yaml\": "
            "\"aa\"\n  },\n  \"pins\": {\n    \"gateway\": {\n      \"image\": \"caddy:2\",\n      \"digest\": "
            "\"sha256:1\"\n    }\n  }\n}");
  for (const auto& file : {saved / "hub_config.yaml", saved / "secrets" / "access.json", saved / "generation.json"}) {
    EXPECT_EQ(file_mode(file), 0600u) << file;
  }
  for (const auto& dir : {folder_ / ".zimbrel", generations_root(folder_), saved, saved / "secrets"}) {
    EXPECT_EQ(file_mode(dir), 0700u) << dir;
  }
}

TEST_F(GenerationsTest, ALockWithoutLayoutSavesNullAndAFolderWithoutSecretsSavesNone) {
  fs::remove_all(folder_ / "secrets");
  // Without a lock file the unknown values are written as null, and the collections as empty
  // objects instead of being left out.
  fs::remove(folder_ / "hub_lock.json");
  auto name = save_generation(folder_, 5);
  ASSERT_TRUE(name);
  EXPECT_FALSE(fs::exists(generation(*name) / "secrets"));
  EXPECT_EQ(file_text(generation(*name) / "generation.json"),
            "{\n  \"layout\": null,\n  \"generated_by\": null,\n  \"files\": {},\n  \"pins\": {}\n}");
}

TEST_F(GenerationsTest, KeepsTheNewestFiveAndASaveInTheSameSecondTakesTheNextName) {
  // Six saves with room for five: the sixth, 106, pushes out 101.
  for (std::uint64_t n = 101; n <= 106; ++n) ASSERT_TRUE(save_generation(folder_, n));
  EXPECT_THAT(list_generations(folder_), ElementsAre("102", "103", "104", "105", "106"));
  put(folder_ / "docker-compose.yaml", "compose v2");
  // The name 106 is taken, so the save moves on to 107 instead of overwriting, and 102 is pruned
  // to make room. The two compose texts below confirm that the older copy was not touched.
  auto again = save_generation(folder_, 106);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "107");
  EXPECT_THAT(list_generations(folder_), ElementsAre("103", "104", "105", "106", "107"));
  EXPECT_EQ(file_text(generation("106") / "docker-compose.yaml"), "compose v1");
  EXPECT_EQ(file_text(generation("107") / "docker-compose.yaml"), "compose v2");
}

TEST_F(GenerationsTest, ANameAboveTheClockIsPassedAndTheNewGenerationIsKept) {
  // A clock set back, or a folder copied from elsewhere: names above the time stand there.
  for (auto name : {"5000000000", "5000000001", "+5000000002", "5000000003", "5000000004"}) {
    fs::create_directories(generations_root(folder_) / name);
  }
  // The new name is one above the highest present, 5000000004, and not the time given. Named by
  // the clock it would have been the lowest of six and the first to be pruned, so the save would
  // have lost its own copy.
  auto name = save_generation(folder_, 1700000000);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "5000000005");
  EXPECT_THAT(list_generations(folder_),
              ElementsAre("5000000001", "+5000000002", "5000000003", "5000000004", "5000000005"));
  put(folder_ / "docker-compose.yaml", "compose v2");
  ASSERT_TRUE(restore_generation(folder_, *name));
  EXPECT_EQ(file_text(folder_ / "docker-compose.yaml"), "compose v1");
}

TEST_F(GenerationsTest, PruningKeepsTheGenerationTheNewestHistoryEntryNames) {
  ASSERT_TRUE(save_generation(folder_, 100));
  Lock lock = read_lock(folder_);
  // The fourth field names the generation this history entry belongs to, which protects 100 from
  // pruning.
  lock.history.push_back(Entry{100, "before update", {}, "100", std::nullopt});
  ASSERT_TRUE(write_lock(folder_, lock));
  // After 500 there are five generations. Saving 600 makes six, and since 100 is protected the
  // next oldest, 200, goes instead; the protected one counts toward the five.
  for (std::uint64_t n = 200; n <= 600; n += 100) ASSERT_TRUE(save_generation(folder_, n));
  EXPECT_THAT(list_generations(folder_), ElementsAre("100", "300", "400", "500", "600"));
  ASSERT_TRUE(restore_generation(folder_, "100"));
}

TEST_F(GenerationsTest, RestorePutsFilesAndFileStateBack) {
  ASSERT_TRUE(save_generation(folder_, 42));
  put(folder_ / "hub_config.yaml", "profile v2");
  put(folder_ / "docker-compose.yaml", "compose v2");
  put(folder_ / "configs" / "tarrow.yaml", "tarrow v2");
  put(folder_ / "configs" / "added.yaml", "new");
  put(folder_ / "secrets" / "added", "new secret");
  Lock lock = read_lock(folder_);
  lock.layout = 8;
  lock.files = {{"other", "bb"}};
  lock.pins.clear();
  // This entry is added after the save, so it can only be present later if the restore keeps the
  // current history.
  lock.history.push_back(Entry{9, "updated", {}, std::string("42"), std::nullopt});
  ASSERT_TRUE(write_lock(folder_, lock));

  auto restored = restore_generation(folder_, "42");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(file_text(folder_ / "hub_config.yaml"), "profile v1");
  EXPECT_EQ(file_text(folder_ / "docker-compose.yaml"), "compose v1");
  EXPECT_EQ(file_text(folder_ / "configs" / "tarrow.yaml"), "tarrow v1");
  // Files added since the save are deleted, so configs and secrets match the generation and do not
  // mix two states. The nested folder was never saved and is left in place.
  EXPECT_FALSE(fs::exists(folder_ / "configs" / "added.yaml"));
  EXPECT_FALSE(fs::exists(folder_ / "secrets" / "added"));
  EXPECT_EQ(file_text(folder_ / "secrets" / "access.json"), "secret v1");
  EXPECT_EQ(file_text(folder_ / "configs" / "nested" / "deep.yaml"), "deep");
  // The v2 profile was written with the umask's mode; the restored one is owner-only, like the
  // saved copy.
  EXPECT_EQ(file_mode(folder_ / "hub_config.yaml"), 0600u);
  EXPECT_EQ(file_mode(folder_ / "secrets" / "access.json"), 0600u);
  Lock after = read_lock(folder_);
  EXPECT_EQ(after.layout, 7u);
  EXPECT_EQ(after.files, (std::map<std::string, std::string>{{"docker-compose.yaml", "aa"}}));
  EXPECT_EQ(after.pins.at("gateway").digest, "sha256:1");
  EXPECT_EQ(after.history, lock.history);
  EXPECT_EQ(after.frozen, lock.frozen);
  // The generation stays and can be restored again.
  EXPECT_TRUE(restore_generation(folder_, "42"));
}

TEST_F(GenerationsTest, RestoringFromAGenerationWithoutSecretsEmptiesSecrets) {
  // Secrets are moved away only while saving, so the generation has none but the hub does when it
  // is restored. The folder itself must remain, empty.
  fs::rename(folder_ / "secrets", folder_ / "kept");
  ASSERT_TRUE(save_generation(folder_, 7));
  fs::rename(folder_ / "kept", folder_ / "secrets");
  ASSERT_TRUE(restore_generation(folder_, "7"));
  EXPECT_TRUE(fs::is_directory(folder_ / "secrets"));
  EXPECT_TRUE(fs::is_empty(folder_ / "secrets"));
}

TEST_F(GenerationsTest, ARestoreOfNoGenerationChangesNothing) {
  ASSERT_TRUE(save_generation(folder_, 41));
  fs::create_directories(generations_root(folder_) / "43");  // no generation.json
  const std::string lock_before = file_text(folder_ / "hub_lock.json");
  put(folder_ / "docker-compose.yaml", "compose v2");
  // The names fail in different ways: 42 does not exist, 43 has no record, and the last two are
  // not numbers. "41/../41" would lead to a real generation if it were used as a path, but the
  // name is refused first.
  for (auto name : {"42", "43", "../../", "41/../41"}) {
    auto restored = restore_generation(folder_, name);
    ASSERT_FALSE(restored) << name;
    EXPECT_EQ(restored.error().message(), fmt::format("there is no copy of this hub's files named {}", name));
    EXPECT_EQ(restored.error().code, std::errc::no_such_file_or_directory);
  }
  // The refusal comes before any file is written, so both the compose file and the lock are as
  // they were.
  EXPECT_EQ(file_text(folder_ / "docker-compose.yaml"), "compose v2");
  EXPECT_EQ(file_text(folder_ / "hub_lock.json"), lock_before);
}

TEST_F(GenerationsTest, ARecordThatDoesNotParseRestoresFilesAndEmptiesTheFileState) {
  ASSERT_TRUE(save_generation(folder_, 9));
  // This is valid JSON but not an object, so it holds no usable state. The files are still
  // restored, and layout, files and pins are emptied, since the lock's present values would
  // describe files that have just been replaced.
  put(generation("9") / "generation.json", "[1, 2]");
  put(folder_ / "docker-compose.yaml", "compose v2");
  ASSERT_TRUE(restore_generation(folder_, "9"));
  EXPECT_EQ(file_text(folder_ / "docker-compose.yaml"), "compose v1");
  Lock after = read_lock(folder_);
  EXPECT_EQ(after.layout, std::nullopt);
  EXPECT_TRUE(after.files.empty());
  EXPECT_TRUE(after.pins.empty());
  EXPECT_EQ(after.frozen.size(), 1u);
}

// Unlike a record that merely does not parse, one that is not UTF-8 stops the restore before
// anything changes, and the record itself is left byte for byte.
TEST_F(GenerationsTest, ARecordThatIsNotUtf8RestoresNothing) {
  ASSERT_TRUE(save_generation(folder_, 9));
  const fs::path record = generation("9") / "generation.json";
  const std::string odd = "{\"layout\": 7, \"files\": {\"configs/t\xFF.yaml\": \"aa\"}, \"pins\": {}}";
  put(record, odd);
  put(folder_ / "docker-compose.yaml", "compose v2");
  const std::string lock_before = file_text(folder_ / "hub_lock.json");
  auto restored = restore_generation(folder_, "9");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), record.string() + " is not UTF-8 text");
  EXPECT_EQ(file_text(folder_ / "docker-compose.yaml"), "compose v2");
  EXPECT_EQ(file_text(folder_ / "hub_lock.json"), lock_before);
  EXPECT_EQ(file_text(record), odd);
  // Reading the record alone gives no layout for it either, and does not fall back to the saved
  // compose file.
  EXPECT_EQ(read_generation_record(folder_, "9", build_hub_config(default_hub_options())), std::nullopt);
}

TEST_F(GenerationsTest, TheRecordedLayoutOrTheOneOfTheSavedComposeFile) {
  const records::HubConfig config = build_hub_config(default_hub_options());
  ASSERT_TRUE(save_generation(folder_, 1));
  EXPECT_EQ(read_generation_record(folder_, "1", config), 7u);
  // A null layout is a readable record without a number, so the level is worked out from the saved
  // compose file.
  put(generation("1") / "generation.json", R"({"layout": null})");
  // The saved compose text names no task service: level 3.
  EXPECT_EQ(read_generation_record(folder_, "1", config), 3u);
  // A record that cannot be read at all gives nothing, even though the saved compose file is still
  // there. The same answer covers a generation that does not exist and a name that is not a
  // number.
  put(generation("1") / "generation.json", "not json");
  EXPECT_EQ(read_generation_record(folder_, "1", config), std::nullopt);
  EXPECT_EQ(read_generation_record(folder_, "2", config), std::nullopt);
  EXPECT_EQ(read_generation_record(folder_, "../1", config), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
