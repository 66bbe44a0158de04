/*
 * Checks the list of deployments kept in deployments.json: reading it, setting a damaged file
 * aside, saving, looking records up and changing them under a lock. Tests that need files put them
 * into a temporary data folder, call the code with an environment that names that folder, and then
 * look at both the answer and what is left on disk. Reading may move a damaged file away, while a
 * change refuses it and leaves it in place. Tests about the lock fork real child processes and
 * order them with pipes, because the lock works between processes.
 */
#include "core/state/registry.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/compose.hpp"
#include "core/state/hub_record.hpp"
#include "support/files.hpp"
#include "support/map_environment.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool is_id(const std::string& text) {
  return text.size() == kIdLength && text.find_first_not_of(kIdAlphabet) == std::string::npos;
}

std::string profile_with_network(const std::string& network) {
  std::string text = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
  const std::string key = "internal_network: hub_net";
  // If the fixture no longer holds the key, find() gives npos and replace() throws
  // std::out_of_range, so the text never goes on unchanged.
  text.replace(text.find(key), key.size(), "internal_network: " + network);
  return text;
}

DeploymentRecord record(std::string id, std::string name, std::string path, std::string kind = "hub") {
  DeploymentRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  // The project name comes from the path, so it has to be computed before the path is moved from
  // on the next line.
  r.project = compose_project_name(path);
  r.path = std::move(path);
  r.kind = std::move(kind);
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-registry-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    data_ = root_ / "data";
    env_.set("ZIMBREL_DATA_DIR", data_.string());
    previous_ = fs::current_path();
    // Relative paths in a test resolve below root_. TearDown() has to go back before it deletes
    // root_, or the process would stay in a removed folder.
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file() const { return data_ / "deployments.json"; }
  RegistryFile load() {
    // Loading is not a pure read: a damaged file is moved aside by this call, and several tests
    // use it for that effect. After an error the empty registry lets the test go on with its
    // failure recorded.
    auto read = load_registry(env_, random_);
    if (!read) {
      ADD_FAILURE() << read.error().message();
      return {};
    }
    return std::move(read->registry);
  }

  fs::path root_;
  fs::path data_;
  fs::path previous_;
  platform::MapEnvironment env_;
  platform::SystemRandom random_;
};

struct LoadCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
  std::string device_id;            // empty: a freshly drawn id
  std::size_t records;
  bool set_aside;
};

// Two tests walk through this table, one for load_registry() and one for open_registry_records(),
// so both readers are held to the same results. good_record has to be defined before the table,
// whose texts are built from it.
const std::vector<LoadCase>& load_cases() {
  static const std::string good_record =
      R"({"id":"r1","name":"lab","path":"/srv/lab","kind":"hub","project":"lab","createdAt":"2026-01-01T00:00:00Z"})";
  // Records are taken all or none: one good record followed by a bad one gives 0 records and a
  // file set aside. The device id is rescued separately, even from a text cut in the middle of it,
  // where abc without a closing quote gives abc. A rescued id is trimmed, also of the blanks
  // U+00A0 and U+3000, while an id from a file that reads is kept as it is, even when it is two
  // blanks. An id that is empty or holds 0xFF is replaced by a new one.
  static const std::vector<LoadCase> cases{
      {"no file", std::nullopt, "", 0, false},
      {"empty list", R"({"version":1,"deviceId":"x","deployments":[]})", "x", 0, false},
      {"one record", R"({"version":1,"deviceId":"x","deployments":[)" + good_record + "]}", "x", 1, false},
      {"two records", R"({"version":1,"deviceId":"x","deployments":[)" + good_record + "," + good_record + "]}", "x",
       2, false},
      {"cut inside the device id", R"({"version":1,"deviceId":"abc)", "abc", 0, true},
      {"record without createdAt",
       R"({"version":1,"deviceId":" kept ","deployments":[{"id":"r","name":"n","path":"/p","kind":"hub","project":"p"}]})",
       "kept", 0, true},
      {"a good record before a bad one",
       R"({"version":1,"deviceId":"x","deployments":[)" + good_record + R"(,{"id":"r"}]})", "x", 0, true},
      {"no-break spaces trimmed on salvage", "{\"deviceId\": \"\xC2\xA0id\xE3\x80\x80\",", "id", 0, true},
      {"nothing to salvage", "not json at all", "", 0, true},
      {"empty file", "", "", 0, true},
      {"empty device id replaced", R"({"version":1,"deviceId":"","deployments":[]})", "", 0, false},
      {"blank device id kept as read", R"({"version":1,"deviceId":"  ","deployments":[]})", "  ", 0, false},
      // Bytes that are not UTF-8 do not read: kept whole aside, never loaded with replacements.
      {"a path holding 0xFF",
       "{\"version\":1,\"deviceId\":\"x\",\"deployments\":[{\"id\":\"r1\",\"name\":\"lab\",\"path\":\"/srv/\xFF\","
       "\"kind\":\"hub\",\"project\":\"lab\",\"createdAt\":\"2026-01-01T00:00:00Z\"}]}",
       "x", 0, true},
      {"a device id holding 0xFF", "{\"version\":1,\"deviceId\":\"a\xFF\",\"deployments\":[]}", "", 0, true},
  };
  return cases;
}

TEST_F(RegistryTest, LoadingReadsWhatItCanAndSetsTheRestAside) {
  const auto& cases = load_cases();
  for (const auto& c : cases) {
    // A copy left by the case before would push the next one to another file name, so every case
    // begins without the folder.
    fs::remove_all(data_);
    if (c.text) spit(file(), *c.text);
    auto read = load_registry(env_, random_);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    const RegistryFile& registry = read->registry;
    // The read that moved the file names where it went and why.
    EXPECT_EQ(read->set_aside.has_value(), c.set_aside) << c.name;
    if (read->set_aside) {
      EXPECT_EQ(read->set_aside->copy, data_ / "deployments.json.unreadable") << c.name;
      EXPECT_NE(read->set_aside->warning().find((data_ / "deployments.json.unreadable").string()), std::string::npos)
          << read->set_aside->warning();
    }
    EXPECT_EQ(registry.version, 1) << c.name;
    if (c.device_id.empty())
      EXPECT_TRUE(is_id(registry.device_id)) << c.name << ": " << registry.device_id;
    else
      EXPECT_EQ(registry.device_id, c.device_id) << c.name;
    EXPECT_EQ(registry.deployments.size(), c.records) << c.name;
    const fs::path aside = data_ / "deployments.json.unreadable";
    EXPECT_EQ(fs::exists(aside), c.set_aside) << c.name;
    if (c.set_aside) {
      EXPECT_EQ(file_text(aside), *c.text) << c.name << ": the damaged bytes are kept";
      EXPECT_FALSE(fs::exists(file())) << c.name;
    } else if (c.text) {
      EXPECT_EQ(file_text(file()), *c.text) << c.name << ": loading writes nothing";
    }
  }
}

TEST_F(RegistryTest, ASecondDamagedFileNeverReplacesTheFirst) {
  spit(file(), "{first");
  load();
  spit(file(), "{second");
  load();
  spit(file(), "{third");
  load();
  EXPECT_EQ(file_text(data_ / "deployments.json.unreadable"), "{first");
  EXPECT_EQ(file_text(data_ / "deployments.json.unreadable.1"), "{second");
  EXPECT_EQ(file_text(data_ / "deployments.json.unreadable.2"), "{third");
}

TEST_F(RegistryTest, ForgettingAnotherDeploymentNeverRewritesBytesThatAreNotUtf8) {
  const std::string good =
      R"({"id":"a","name":"one","path":"/srv/one","kind":"hub","project":"one","createdAt":"2026-01-01T00:00:00Z"})";
  const std::string odd =
      "{\"id\":\"b\",\"name\":\"two\",\"path\":\"/srv/t\xFFo\",\"kind\":\"hub\",\"project\":\"two\","
      "\"createdAt\":\"2026-01-01T00:00:00Z\"}";
  const std::string text = R"({"version":1,"deviceId":"dev","deployments":[)" + good + "," + odd + "]}";
  // Record a is well formed, but removing it means writing the whole list again, record b with it.
  // Its 0xFF byte could not be carried over as JSON text, so the change has to stop before it
  // writes.
  spit(file(), text);
  // A change refuses a file that does not read and leaves it; a read sets it aside.
  auto forgot = forget_deployment("a", env_);
  ASSERT_FALSE(forgot);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Unreadable>(forgot.error().value));
  EXPECT_EQ(file_text(file()), text) << "nothing was written in its place";
  EXPECT_FALSE(fs::exists(data_ / "deployments.json.unreadable"));
  RegistryFile registry = load();
  EXPECT_EQ(file_text(data_ / "deployments.json.unreadable"), text) << "the original bytes are kept whole";
  EXPECT_FALSE(fs::exists(file()));

  // A later save writes the new registry beside the copy, never a changed form of the old one.
  register_hub(registry, "three", "/srv/three", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", random_);
  ASSERT_TRUE(save_registry(registry, env_));
  // EF BF BD is the UTF-8 form of U+FFFD, the sign that decoders put in place of bytes they cannot
  // read.
  EXPECT_EQ(file_text(file()).find("\xEF\xBF\xBD"), std::string::npos) << file_text(file());
  EXPECT_EQ(file_text(data_ / "deployments.json.unreadable"), text);
}

TEST_F(RegistryTest, AFileLargerThanAnyRegistryIsSetAsideUnread) {
  fs::create_directories(data_);
  {
    // The block closes the stream, so the text is on disk before resize_file() changes the length.
    std::ofstream(file(), std::ios::binary) << R"({"version":1,"deviceId":"big","deployments":[]})";
  }
  fs::resize_file(file(), kRegistryFileLimit + 1);  // sparse: nothing is written past the text
  const RegistryFile registry = load();
  EXPECT_TRUE(registry.deployments.empty());
  // The text itself is a valid registry with the id big, so a different id shows that the size was
  // judged before the content.
  EXPECT_NE(registry.device_id, "big") << "the text was not read";
  EXPECT_EQ(fs::file_size(data_ / "deployments.json.unreadable"), kRegistryFileLimit + 1);
  EXPECT_FALSE(fs::exists(file()));

  // A registry of ten thousand deployments is far inside the bound.
  RegistryFile many = new_registry(random_);
  for (int i = 0; i < 10000; ++i)
    many.deployments.push_back(record(std::to_string(i), "hub-" + std::to_string(i), "/srv/hubs/" + std::to_string(i)));
  ASSERT_TRUE(save_registry(many, env_));
  EXPECT_EQ(load().deployments.size(), 10000u);
}

TEST_F(RegistryTest, OpenedRecordsAreWhatLoadingAnswersAndSetAsideAlike) {
  for (const auto& c : load_cases()) {
    fs::remove_all(data_);
    if (c.text) spit(file(), *c.text);
    const auto read = open_registry_records(env_);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    const RegistryRecords& opened = *read;
    const fs::path aside = data_ / "deployments.json.unreadable";
    EXPECT_EQ(fs::exists(aside), c.set_aside) << c.name;
    EXPECT_EQ(opened.set_aside().has_value(), c.set_aside) << c.name;
    EXPECT_EQ(opened.size(), c.records) << c.name;
    std::vector<DeploymentRecord> handed;
    auto take = [&](DeploymentRecord& r) { handed.push_back(r); };
    // A second pass must hand out the same number of records, so the opened object is not used up
    // by walking through it.
    for (int pass = 0; pass < 2; ++pass) {
      handed.clear();
      opened.for_each(records::DeploymentTaker(take));
      EXPECT_EQ(handed.size(), c.records) << c.name << " pass " << pass;
    }
    // Loading the same text again gives the same records.
    fs::remove_all(data_);
    if (c.text) spit(file(), *c.text);
    EXPECT_EQ(handed, load().deployments) << c.name;
  }
  fs::remove_all(data_);
  // A folder in the file's place cannot be read as a registry either; it is moved aside whole,
  // with what it holds.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(open_registry_records(env_).value().size(), 0u);
  EXPECT_TRUE(fs::is_directory(data_ / "deployments.json.unreadable" / "inside"));
  // With nothing set there is no data folder to look in, and that reads as an empty list, not as
  // an error.
  platform::MapEnvironment nowhere;
  EXPECT_EQ(open_registry_records(nowhere).value().size(), 0u);
}

TEST_F(RegistryTest, OpenedRecordsStayReadableWhenTheFileIsReplaced) {
  RegistryFile registry = new_registry(random_);
  register_hub(registry, "lab", "/srv/lab", "https://c", std::nullopt, "2026-01-01T00:00:00Z", random_);
  ASSERT_TRUE(save_registry(registry, env_));
  // The records are walked after the second save, which leaves an empty list on disk. The opened
  // object still answers lab, so it must not go back to the path after opening.
  const RegistryRecords opened = open_registry_records(env_).value();
  registry.deployments.clear();
  ASSERT_TRUE(save_registry(registry, env_));
  std::vector<std::string> names;
  auto take = [&](DeploymentRecord& r) { names.push_back(r.name); };
  opened.for_each(records::DeploymentTaker(take));
  EXPECT_EQ(names, std::vector<std::string>{"lab"});
}

TEST_F(RegistryTest, AFileThatCannotBeReadIsMovedAwayBeforeASaveCouldReplaceIt) {
  fs::create_directories(file() / "inside");  // a folder where the file should be
  RegistryFile registry = load();
  EXPECT_TRUE(registry.deployments.empty());
  EXPECT_TRUE(fs::is_directory(data_ / "deployments.json.unreadable" / "inside"));
  register_hub(registry, "lab", "/srv/lab", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(save_registry(registry, env_));
  EXPECT_EQ(load().deployments.size(), 1u);
}

TEST_F(RegistryTest, SavingWritesThePrettyFormAtomically) {
  RegistryFile registry;
  registry.version = 1;
  registry.device_id = "x";
  ASSERT_TRUE(save_registry(registry, env_));
  // The exact bytes are part of the format: two blanks of indentation, this key order, [] for no
  // records and a final line break.
  EXPECT_EQ(file_text(file()), "{\n  \"version\": 1,\n  \"deviceId\": \"x\",\n  \"deployments\": []\n}\n");

  DeploymentRecord r = record("r1", "lab", "/srv/lab");
  r.last_generated_at = "2026-01-02T00:00:00Z";
  registry.deployments.push_back(r);
  registry.deployments.push_back(record("r2", "eng", "/srv/eng", "engine"));
  ASSERT_TRUE(save_registry(registry, env_));
  EXPECT_EQ(load(), registry);
  // Saving and loading without damage leave a single entry, so neither of them creates the lock
  // file here either.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside the registry";
  EXPECT_EQ(file_text(file()).find("identifier"), std::string::npos) << "absent optional keys are not written";
}

TEST_F(RegistryTest, SavingCreatesTheDataFolderAndReportsWhatStopsIt) {
  env_.set("ZIMBREL_DATA_DIR", (root_ / "a" / "b" / "c").string());
  ASSERT_TRUE(save_registry(new_registry(), env_));
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / "b" / "c" / "deployments.json"));

  spit(root_ / "plain", "a file");
  env_.set("ZIMBREL_DATA_DIR", (root_ / "plain" / "data").string());
  auto blocked = save_registry(new_registry(), env_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(blocked.error().value));
  EXPECT_FALSE(blocked.error().message().empty());

  platform::MapEnvironment nowhere;  // no data folder, no home
  auto none = save_registry(new_registry(), nowhere);
  ASSERT_FALSE(none) << "saving with nowhere to save is not a success";
  EXPECT_TRUE(std::holds_alternative<RegistryError::NoDataFolder>(none.error().value));
  EXPECT_NE(none.error().message().find("ZIMBREL_DATA_DIR"), std::string::npos);
  // The same lack of a folder is an error for saving, where data would be lost, but an empty
  // registry for loading.
  EXPECT_TRUE(load_registry(nowhere).value().registry.deployments.empty());
}

TEST_F(RegistryTest, AnEmptyDataDirSettingMeansTheHomeDataFolder) {
  env_.set("ZIMBREL_DATA_DIR", "");
  env_.set("HOME", (root_ / "home").string());
  // An empty setting counts as no setting. Taken literally it would give a relative path in the
  // current folder.
  ASSERT_EQ(registry_data_folder(env_), root_ / "home" / ".local" / "share" / "zimbrel");
  ASSERT_TRUE(save_registry(new_registry(), env_));
  EXPECT_TRUE(fs::exists(root_ / "home" / ".local" / "share" / "zimbrel" / "deployments.json"));
}

TEST(RegistryPaths, PathsMatchAsTextsWithoutTrailingSeparators) {
  const std::string here = fs::current_path().string();
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Trailing slashes and backslashes are cut and the rest is compared letter by letter, so /
  // becomes empty and equals the empty text. Nothing is resolved: a dot, a doubled slash inside or
  // a relative path makes a different text, and lab does not match the current folder's lab.
  const Case cases[] = {
      {"/srv/lab", "/srv/lab/", true},
      {"/srv/lab", "/srv/lab\\", true},
      {"/srv/lab//", "/srv/lab\\/", true},
      {"/", "//", true},
      {"", "/", true},
      {"/srv/./lab", "/srv/lab", false},
      {"/srv//lab", "/srv/lab", false},
      {"/srv/x/../lab", "/srv/lab", false},
      {"lab", here + "/lab", false},
      {".", here, false},
      {"/srv/Lab", "/srv/lab", false},
      {"/srv/lab", "/srv/lab2", false},
      {"/srv\\lab", "/srv/lab", false},
  };
  for (const auto& c : cases) {
    DeploymentRecord record;
    record.path = c.b;
    EXPECT_EQ(registry_record_by_path(std::span(&record, 1), c.a) != nullptr, c.same) << c.a << " vs " << c.b;
  }
}

TEST(RegistryLookups, NamesMatchExactlyAndPathsByFolder) {
  RegistryFile registry;
  registry.deployments = {record("1", "lab", "/srv/lab/"), record("2", "Lab", "/srv/other"),
                          record("3", "lab", "/srv/third")};
  struct Case {
    std::string text;
    const char* by_name;
    const char* by_path;
  };
  // Records 1 and 3 share the name lab, and the first in the list is answered. The trailing slash
  // of record 1 does not matter for the path lookup, while /srv/x/../third is not resolved and
  // finds nothing.
  const Case cases[] = {
      {"lab", "1", nullptr},
      {"Lab", "2", nullptr},
      {"LAB", nullptr, nullptr},
      {"/srv/lab", nullptr, "1"},
      {"/srv/other//", nullptr, "2"},
      {"/srv/x/../third", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto* n = registry_record_by_name(registry, c.text);
    const auto* p = registry_record_by_path(registry, c.text);
    EXPECT_EQ(n ? n->id : std::string(), c.by_name ? std::string(c.by_name) : std::string()) << c.text;
    EXPECT_EQ(p ? p->id : std::string(), c.by_path ? std::string(c.by_path) : std::string()) << c.text;
  }
}

TEST(RegistryChanges, RegisteringReplacesTheRecordOfTheSameFolderOnly) {
  RegistryFile registry = new_registry();
  registry.deployments = {record("old", "first", "/srv/lab"), record("keep", "other", "/srv/Lab")};
  // The path differs from the old record's by a trailing slash and still names the same folder, so
  // that record is dropped and the new one is added at the end. Registering a folder again
  // therefore changes its place in the list.
  const DeploymentRecord added = register_hub(registry, "again", "/srv/lab/", "https://c.example", std::nullopt,
                                              "2026-02-03T04:05:06Z");
  ASSERT_EQ(registry.deployments.size(), 2u);
  EXPECT_EQ(registry.deployments[0].id, "keep") << "a path in another case is another folder";
  EXPECT_EQ(registry.deployments[1], added) << "the new record goes last";
  EXPECT_TRUE(is_id(added.id));
  EXPECT_EQ(added.name, "again");
  EXPECT_EQ(added.path, "/srv/lab/") << "stored as given";
  EXPECT_EQ(added.kind, "hub");
  EXPECT_EQ(added.project, "lab");
  EXPECT_EQ(added.created_at, "2026-02-03T04:05:06Z");
  EXPECT_EQ(added.last_generated_at, "2026-02-03T04:05:06Z");
  EXPECT_EQ(added.coord_server, "https://c.example");
  EXPECT_EQ(added.identifier, std::nullopt);

  // The last part of /elsewhere/lab gives the project name lab a second time. Registration lets
  // that pass; check_create_target() is where a shared project is reported.
  const auto engine = register_deployment(registry, DeploymentKind::PluginEngine, "eng", "/elsewhere/lab", std::nullopt,
                                          "e-1", "2026-02-03T04:05:07Z");
  EXPECT_EQ(engine.kind, "engine");
  EXPECT_EQ(registry.deployments.size(), 3u) << "a shared project name does not stop registration";
  EXPECT_NE(engine.id, added.id);
}

TEST(RegistryChanges, TouchingChangesOnlyWhatItIsGiven) {
  RegistryFile registry;
  DeploymentRecord r = record("1", "lab", "/srv/lab");
  r.last_generated_at = "2026-01-01T00:00:00Z";
  r.coord_server = "https://old.example";
  r.identifier = "old-id";
  registry.deployments = {r};

  // An absent server or identifier means keep the stored one, not clear it; the time is written in
  // both calls.
  ASSERT_TRUE(touch_registry_record(registry, "/srv/lab/", std::nullopt, std::nullopt, "2026-03-01T00:00:00Z"));
  DeploymentRecord expected = r;
  expected.last_generated_at = "2026-03-01T00:00:00Z";
  EXPECT_EQ(registry.deployments[0], expected);

  ASSERT_TRUE(touch_registry_record(registry, "/srv/lab", "https://new.example", "new-id", "2026-03-02T00:00:00Z"));
  EXPECT_EQ(registry.deployments[0].coord_server, "https://new.example");
  EXPECT_EQ(registry.deployments[0].identifier, "new-id");

  const RegistryFile before = registry;
  EXPECT_FALSE(touch_registry_record(registry, "/srv/none", "x", "y", "2026-03-03T00:00:00Z"));
  EXPECT_EQ(registry, before);
}

// Hub folders on disk, each with its id file, for the lookups that go by id and folder.
class HubRowTest : public RegistryTest {
 protected:
  fs::path hub(const std::string& name, char id) {
    const fs::path folder = root_ / name;
    // The id file holds one letter 32 times and a line break, which has to be cut before the id is
    // compared with a row's hub_id.
    spit(folder / ".zimbrel" / "hub-id", std::string(32, id) + "\n");
    return folder;
  }
  // Builds a row as a test needs it. Without hub_id it stands for a row of the earlier release.
  // The folder that lends device and inode is given apart from the path, so a row can name one
  // folder by its path and another by its inode.
  static DeploymentRecord row(std::string id, const fs::path& path, std::optional<char> hub_id,
                              std::optional<fs::path> inode_of = std::nullopt, std::string kind = "hub") {
    DeploymentRecord r = record(std::move(id), "row-" + path.filename().string(), path.string(), std::move(kind));
    if (hub_id) r.hub_id = std::string(32, *hub_id);
    if (inode_of) {
      // The folder has to exist here, because the result is used without a check.
      const auto identity = folder_identity(*inode_of);
      r.device = identity->device;
      r.inode = identity->inode;
    }
    return r;
  }
};

// A hub's row is the one that holds its id, wherever the row's path points; a row of the earlier
// release only where its path and its device and inode are the folder's; never another hub's row or
// another kind's at the same path.
TEST_F(HubRowTest, AHubsRowIsFoundByItsIdAndAnEarlierRowOnlyByItsOwnFolder) {
  const fs::path a = hub("a", 'a');
  const fs::path b = hub("b", 'b');
  const fs::path c = hub("c", 'c');
  const fs::path d = hub("d", 'd');
  fs::create_directory_symlink(b, root_ / "b-link");
  // The order matters: the row of hub e comes before earlier-b and has b's path and inode, so a
  // lookup that went by folder alone would stop at it.
  const std::vector<DeploymentRecord> rows{
      row("stale", b, 'e', b),                  // another hub's row, left at b's path
      row("a-moved", root_ / "gone", 'a', a),  // a's row, its path not followed yet
      row("engine", c, std::nullopt, std::nullopt, "engine"),
      row("earlier-b", b, std::nullopt),
      row("earlier-c", c, std::nullopt, a),  // c's path, a's inode
      row("earlier-d", root_ / "d-elsewhere", std::nullopt, d),
  };
  struct Case {
    const char* what;
    std::optional<std::string> hub_id;
    fs::path folder;
    const char* found;  // nullptr: none
  };
  // An id decides first: asked for id a in folder b, the lookup answers a-moved. Without a row for
  // the id, rows without an id are tried by folder. earlier-b has no inode and fits by path alone;
  // earlier-c has c's path but a's inode, and earlier-d has d's inode but another path, so both
  // are turned down.
  const Case cases[] = {
      {"by its id, whatever its path", std::string(32, 'a'), a, "a-moved"},
      {"by its id, from anywhere", std::string(32, 'a'), b, "a-moved"},
      {"an id no row holds: the earlier row of the folder, not the other hub's at its path", std::string(32, 'b'), b,
       "earlier-b"},
      {"no id: the earlier row of the folder", std::nullopt, b, "earlier-b"},
      {"the folder reached by a link", std::nullopt, root_ / "b-link", "earlier-b"},
      {"the folder's path spelled with a separator", std::nullopt, fs::path(b.string() + "/"), "earlier-b"},
      {"an earlier row at the path naming another folder's inode", std::string(32, 'c'), c, nullptr},
      {"an earlier row naming the folder's inode at another path", std::string(32, 'd'), d, nullptr},
      {"a folder no row names", std::nullopt, hub("f", 'f'), nullptr},
  };
  for (const Case& c : cases) {
    const DeploymentRecord* found = find_hub_row(std::span(rows), c.hub_id, c.folder);
    EXPECT_EQ(found ? found->id : "none", c.found ? c.found : "none") << c.what;
  }
}

// Registering and touching a hub change its own row alone: another hub's row at the same path, left
// there by a hub that moved, stays.
TEST_F(HubRowTest, RegisteringAndTouchingAHubLeaveAnotherHubsRowAtItsPath) {
  const fs::path lab = hub("lab", 'b');
  RegistryFile registry = new_registry(random_);
  // Three rows share one path: a hub with another id, a row without an id, and an engine. Just the
  // second is this hub's.
  registry.deployments = {row("moved-away", lab, 'e', root_), row("earlier", lab, std::nullopt),
                          row("engine", lab, std::nullopt, std::nullopt, "engine")};
  RegistryFile moved_only{1, "d", {registry.deployments[0]}};
  EXPECT_FALSE(touch_registry_record(moved_only, lab.string(), "x", "y", "t")) << "another hub's row is not this hub's";
  const DeploymentRecord added =
      register_hub(registry, "lab", lab.string(), std::nullopt, std::nullopt, "2026-02-03T04:05:06Z", random_);
  std::vector<std::string> ids;
  for (const auto& r : registry.deployments) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"moved-away", "engine", added.id}))
      << "the earlier row of the folder is replaced; the moved hub's and the engine's stay";
  // The id was read from the folder's id file, since the call itself passes none. Touching by path
  // then reaches the new row at index 2 and not the one at index 0.
  EXPECT_EQ(added.hub_id, std::string(32, 'b'));
  ASSERT_TRUE(touch_registry_record(registry, lab.string(), "https://c.example", "ident", "2026-03-01T00:00:00Z"));
  EXPECT_EQ(registry.deployments[2].coord_server, "https://c.example");
  EXPECT_EQ(registry.deployments[0].coord_server, std::nullopt) << "the moved hub's row is not touched";

  const auto engine = register_deployment(registry, DeploymentKind::PluginEngine, "eng", lab.string(), std::nullopt,
                                          std::nullopt, "2026-02-03T04:05:07Z", random_);
  ids.clear();
  for (const auto& r : registry.deployments) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"moved-away", added.id, engine.id})) << "an engine replaces the engine's row";
}

TEST_F(RegistryTest, ForgettingSavesOnlyWhenARecordWent) {
  // The answer has three outcomes: an error, false for no such record, and true after a removal
  // that was saved.
  EXPECT_EQ(forget_deployment("nothing", env_), false);
  EXPECT_FALSE(fs::exists(file())) << "nothing removed, nothing written";

  RegistryFile registry = new_registry();
  registry.deployments = {record("a", "one", "/srv/one"), record("b", "two", "/srv/two")};
  ASSERT_TRUE(save_registry(registry, env_));
  auto removed = forget_deployment("a", env_);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  const RegistryFile after = load();
  ASSERT_EQ(after.deployments.size(), 1u);
  EXPECT_EQ(after.deployments[0].id, "b");
  EXPECT_EQ(after.device_id, registry.device_id);

}

// The id sent to a coordination server is the one the file keeps from then on.
TEST_F(RegistryTest, TheDeviceIdToSendIsTheOneTheFileKeeps) {
  auto sent = device_id_to_send("drawn", env_, random_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "drawn") << "with no file the drawn id goes";
  const RegistryFile first = load();
  EXPECT_EQ(first.device_id, "drawn") << "stored before it is sent";
  EXPECT_TRUE(first.deployments.empty());

  const std::string kept = R"({"version":1,"deviceId":"dev","deployments":[]})";
  spit(file(), kept);
  sent = device_id_to_send("drawn", env_, random_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "dev");
  EXPECT_EQ(file_text(file()), kept) << "a kept id is not written again";

  RegistryFile empty = new_registry();
  // A file with records but an empty id gets a new id written into it, and its records must come
  // through that rewrite. The answer is checked for its form and against the file, not against the
  // offered id.
  empty.device_id.clear();
  empty.deployments = {record("a", "one", "/srv/one")};
  ASSERT_TRUE(save_registry(empty, env_));
  sent = device_id_to_send("drawn", env_, random_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(is_id(*sent)) << *sent;
  const RegistryFile after = load();
  EXPECT_EQ(after.device_id, *sent) << "the new id is stored before it is sent";
  EXPECT_EQ(after.deployments, empty.deployments);
  auto again = device_id_to_send("drawn", env_, random_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sent) << "the next command sends the same id";

  // A load would rescue what it can and move this file aside. Here the command stops instead, so
  // no id goes out that the file does not hold.
  spit(file(), R"({"version":1,"deviceId":"",)");
  sent = device_id_to_send("drawn", env_, random_);
  ASSERT_FALSE(sent) << *sent;
  EXPECT_TRUE(std::holds_alternative<RegistryError::Unreadable>(sent.error().value));
  EXPECT_EQ(file_text(file()), R"({"version":1,"deviceId":"",)") << "a damaged file is left as it is";
}

// Two first commands at once, each with an id of its own drawn: both send the one the file keeps.
TEST_F(RegistryTest, TwoCommandsAtOnceSendTheStoredDeviceId) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // what deployments.json holds at the start
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"no data folder", std::nullopt},
      {"an empty id", R"({"version":1,"deviceId":"","deployments":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_, ec);
    if (std::string_view(c.name) != "no data folder") fs::create_directories(data_);
    if (c.file) spit(file(), *c.file);
    // Ten rounds give the two children more chances to overlap in a different order. The file is
    // put back to its start state before each round.
    for (int round = 0; round < 10; ++round) {
      if (!c.file) fs::remove(file(), ec);
      if (c.file) spit(file(), *c.file);
      // Both children wait in read() on this pipe. Nothing is ever written to it: when the parent
      // closes its end, read() gives end of file to both at once.
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      std::vector<std::pair<pid_t, int>> children;
      for (const char* drawn : {"drawnaaaaaaaaaaaaaaaaaaaaaaaaaaa", "drawnbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        // The child closes its own copy of the write end; as long as any process holds one, end of
        // file would not come and the children would wait for good.
        if (child == 0) {
          ::close(go[1]);
          ::close(answer[0]);
          char byte = 0;
          static_cast<void>(::read(go[0], &byte, 1));
          platform::SystemRandom random;
          auto sent = device_id_to_send(drawn, env_, random);
          const std::string text = sent ? *sent : "error: " + sent.error().message();
          // After this write the child leaves with _exit(), which runs neither the test runner's
          // exit work nor the destructors of objects copied by fork().
          const bool said = ::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
          ::_exit(said ? 0 : 1);
        }
        ::close(answer[1]);
        children.emplace_back(child, answer[0]);
      }
      ::close(go[0]);
      ::close(go[1]);  // both children go at once
      std::vector<std::string> sent;
      for (const auto& [child, out] : children) {
        std::string text;
        char buffer[256];
        // Reads to end of file before waiting for the child, so the child cannot be stuck on a
        // full pipe. The end comes because the parent has closed its own write end.
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(out);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        sent.push_back(std::move(text));
      }
      EXPECT_EQ(sent[0], sent[1]) << "round " << round;
      // Equal answers are not enough, since both could carry the same error; the stored id has to
      // be that text too.
      EXPECT_EQ(load().device_id, sent[0]) << "round " << round << ": the id sent is the one kept";
    }
  }
}

// Processes that change the registry at once each change what the file holds under the lock:
// no registration and no removal is lost.
TEST_F(RegistryTest, ChangesAtOnceFromSeveralProcessesAreAllKept) {
  // Runs one change in a process of its own. The exit status is 0 when the update succeeded and
  // the change itself answered true, so a child can fail for either reason.
  const auto run_in_child = [&](const std::function<bool(RegistryFile&)>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
      platform::SystemRandom random;
      auto changed = update_registry(change, env_, random);
      ::_exit(changed && *changed ? 0 : 1);
    }
    return child;
  };
  std::set<std::string> expected;
  // A round stores one old record and then starts three children: two add a hub, one removes the
  // old record. If two of them read the same list and saved one after the other, the later save
  // would undo the earlier one. After 20 rounds exactly the 40 added names must be left.
  for (int round = 0; round < 20; ++round) {
    const std::string old = fmt::format("old-{}", round);
    ASSERT_TRUE(update_registry(
        [&](RegistryFile& registry) {
          registry.deployments.push_back(record(old, old, "/srv/" + old));
          return true;
        },
        env_, random_));
    std::vector<pid_t> children;
    for (const char* side : {"a", "b"}) {
      const std::string name = fmt::format("hub-{}-{}", round, side);
      expected.insert(name);
      children.push_back(run_in_child([name](RegistryFile& registry) {
        register_hub(registry, name, "/srv/" + name, std::nullopt, std::nullopt, "2026-02-02T00:00:00Z");
        return true;
      }));
    }
    // Exactly one record must go: 0 would mean that the old record was already lost to another
    // child's save.
    children.push_back(run_in_child([old](RegistryFile& registry) { return remove_registry_records(registry, old) == 1; }));
    for (const pid_t child : children) {
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
  std::set<std::string> names;
  for (const auto& r : load().deployments) names.insert(r.name);
  EXPECT_EQ(names, expected);
}

// A change waits for the lock a while, then names the process that holds it and changes nothing.
TEST_F(RegistryTest, AChangeRefusesWhenAnotherProcessKeepsTheLock) {
  fs::create_directories(data_);
  // The holder says over ready that it has the lock, and keeps it until a byte arrives over go, so
  // the attempt below surely meets a held lock.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string lock = (data_ / kRegistryLockFileName).string();
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The lock is an flock() on a file of its own, not on deployments.json. It goes with the
    // holder's last descriptor, thus when the child exits.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char line[64];
    // Writes the holder's process number and command into the lock file. flock() itself does not
    // tell who holds a lock, and the refusal has to name this number.
    const int n = std::snprintf(line, sizeof line, "%d zimbrel forget\n", static_cast<int>(::getpid()));
    const bool said = held && ::pwrite(fd, line, static_cast<std::size_t>(n), 0) == n;
    const char byte = said ? 'y' : 'n';
    static_cast<void>(::write(ready[1], &byte, 1));
    char done = 0;
    static_cast<void>(::read(go[0], &done, 1));
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  bool asked = false;
  auto changed = update_registry(
      [&](RegistryFile&) {
        asked = true;
        return true;
      },
      env_, random_, std::chrono::milliseconds(200));
  // The child is released and reaped before the first ASSERT on the result, which could leave the
  // test early with the child still waiting.
  static_cast<void>(::write(go[1], "x", 1));
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), fmt::format("another zimbrel command (process {}) is changing the list of "
                                                   "deployments; try again once it has finished",
                                                   holder));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(fs::exists(file()));
}

// Another process holding the registry's lock. Holding it, it runs `prepare` before it says so, then
// what that answered, and lets the lock go when that returns (without `prepare`, when told to).
class LockHolder {
 public:
  // Returns once the child has the lock and prepare is done, because the child sends its byte
  // after both. What a test does after the constructor therefore runs against a held lock.
  LockHolder(const fs::path& lock, const std::function<std::function<bool()>()>& prepare) {
    // ADD_FAILURE is used since an ASSERT, which returns, is not allowed in a constructor.
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) ADD_FAILURE() << "no pipes";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      char line[64];
      const int n = std::snprintf(line, sizeof line, "%d zimbrel create\n", static_cast<int>(::getpid()));
      const bool said = held && ::pwrite(fd, line, static_cast<std::size_t>(n), 0) == n;
      const std::function<bool()> meanwhile = prepare ? prepare() : nullptr;
      const char byte = said ? 'y' : 'n';
      static_cast<void>(::write(ready_[1], &byte, 1));
      // With a meanwhile function the child does not wait for the byte from finish(); its exit
      // status tells whether the work was done.
      if (meanwhile) ::_exit(meanwhile() ? 0 : 1);
      char done = 0;
      static_cast<void>(::read(go_[0], &done, 1));
      ::_exit(0);
    }
    char byte = 0;
    if (::read(ready_[0], &byte, 1) != 1 || byte != 'y') ADD_FAILURE() << "the lock was not taken";
  }
  // Lets the lock go; whether `meanwhile` did its part.
  bool finish() {
    // The parent still has the read end of go_ open, so this write cannot raise SIGPIPE even when
    // the child has already exited. A test has to call finish() once for a holder: it releases and
    // reaps the child and closes the pipes.
    static_cast<void>(::write(go_[1], "x", 1));
    int status = -1;
    ::waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A reader that finds the file damaged while another command holds the lock reports it and leaves
// the file where it is.
TEST_F(RegistryTest, ADamagedFileIsLeftWhenTheLockCannotBeTaken) {
  spit(file(), "{damaged");
  LockHolder holder(data_ / kRegistryLockFileName, nullptr);
  const auto loaded = load_registry(env_, random_, std::chrono::milliseconds(100));
  const auto opened = open_registry_records(env_, std::chrono::milliseconds(100));
  EXPECT_TRUE(holder.finish());
  // A read that succeeded puts a null pointer in the list, and the ASSERT turns it into a failure.
  for (const RegistryError* error : {loaded ? nullptr : &loaded.error(), opened ? nullptr : &opened.error()}) {
    ASSERT_NE(error, nullptr) << "a damaged file read as a registry";
    EXPECT_TRUE(std::holds_alternative<RegistryError::Unreadable>(error->value));
    EXPECT_NE(error->message().find(file().string()), std::string::npos) << error->message();
  }
  EXPECT_EQ(file_text(file()), "{damaged");
  EXPECT_FALSE(fs::exists(data_ / "deployments.json.unreadable"));
}

// A read that fails for a passing reason (here: no descriptor left) says so and moves nothing.
TEST_F(RegistryTest, AReadThatFailsForAPassingReasonLeavesTheFile) {
  RegistryFile registry = new_registry(random_);
  register_hub(registry, "lab", "/srv/lab", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", random_);
  ASSERT_TRUE(save_registry(registry, env_));
  const std::string before = file_text(file());
  // The descriptors are used up in a child, because the limit counts per process and the test
  // runner needs its own.
  const pid_t child = ::fork();
  if (child == 0) {
    while (::dup(0) >= 0) {
    }
    const auto loaded = load_registry(env_, random_, std::chrono::milliseconds(100));
    const auto opened = open_registry_records(env_, std::chrono::milliseconds(100));
    // A generic lambda, as the two readers answer different types. The message must hold the text
    // of EMFILE, so an error with any other cause does not pass.
    const auto says_why = [](const auto& read) {
      return !read && read.error().message().find(std::strerror(EMFILE)) != std::string::npos;
    };
    ::_exit(says_why(loaded) && says_why(opened) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reads did not fail as they should";
  EXPECT_EQ(file_text(file()), before);
  EXPECT_FALSE(fs::exists(data_ / "deployments.json.unreadable"));
}

// A create saves a fresh registry under the lock while a reader that found the old file damaged
// waits for it: the reader reads the fresh one, and nothing is set aside.
TEST_F(RegistryTest, AFileSavedWhileTheLockWasAwaitedIsReadNotSetAside) {
  spit(file(), "{damaged");
  RegistryFile fresh = new_registry(random_);
  register_hub(fresh, "lab", "/srv/lab", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", random_);
  // The holder sets the order: it takes the lock, sets the watch, and then lets the constructor
  // return. load_registry() reads the damaged text, closes the file and waits for the lock. That
  // close wakes the holder, which saves the fresh registry and exits, and the reader then has to
  // read again under the lock.
  LockHolder holder(data_ / kRegistryLockFileName, [&]() -> std::function<bool()> {
    // Watches the damaged file before the reader starts, and saves once the reader has read it.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    // IN_CLOSE_NOWRITE comes when a file opened for reading is closed, so it marks the end of the
    // first read. If the watch cannot be set, the answered function gives false and finish()
    // reports it.
    if (watch < 0 || ::inotify_add_watch(watch, file().c_str(), IN_CLOSE_NOWRITE) < 0) return [] { return false; };
    // watch is copied because it is a local of the outer function, which has returned when this
    // one runs; fresh and env_ live longer and are taken by reference.
    return [&, watch] {
      pollfd ready{watch, POLLIN, 0};
      // Twenty seconds is less than the thirty the reader waits, so a holder that sees no event
      // gives up first and releases the lock.
      if (::poll(&ready, 1, 20000) != 1) return false;
      return save_registry(fresh, env_).has_value();
    };
  });
  const auto loaded = load_registry(env_, random_, std::chrono::seconds(30));
  EXPECT_TRUE(holder.finish()) << "the holder did not see the read";
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->registry, fresh);
  EXPECT_FALSE(loaded->set_aside);
  EXPECT_FALSE(fs::exists(data_ / "deployments.json.unreadable"));
}

TEST_F(RegistryTest, CreateTargetVerdicts) {
  fs::create_directories(root_ / "empty");
  spit(root_ / "full" / "notes.txt", "mine");
  spit(root_ / "hubby" / "hub_config.yaml", "version: '2.0'\n");
  fs::create_directories(root_ / "taken");
  fs::create_directories(root_ / "elsewhere" / "shared");
  RegistryFile registry;
  registry.deployments = {record("1", "taken-one", (root_ / "taken").string() + "/"),
                          record("2", "shared-one", "/srv/shared")};
  struct Case {
    fs::path folder;
    CreateTargetState expected;
  };
  // Being registered or sharing a project name is found from the list, the rest from the disk.
  // elsewhere/shared exists and is empty, yet the project name of /srv/shared decides. One line of
  // version text is enough for a hub profile, as its presence counts and not its content. The flag
  // of Available is true for a folder that holds something.
  const Case cases[] = {
      {root_ / "missing", {CreateTargetState::Absent{}}},
      {root_ / "taken", {CreateTargetState::Registered{"taken-one"}}},
      {root_ / "elsewhere" / "shared", {CreateTargetState::SameProject{"/srv/shared", "shared"}}},
      {root_ / "hubby", {CreateTargetState::HasHubProfile{}}},
      {root_ / "empty", {CreateTargetState::Available{false}}},
      {root_ / "full", {CreateTargetState::Available{true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_create_target(registry, c.folder), c.expected) << c.folder;
}

TEST_F(RegistryTest, FindsTheHubOfANetworkSkippingUnreadableProfiles) {
  spit(root_ / "broken" / "hub_config.yaml", "version: '2.0'\nkind: hub\nconfig: [\n");
  spit(root_ / "good" / "hub_config.yaml", profile_with_network("lab_net"));
  spit(root_ / "other" / "hub_config.yaml", profile_with_network("other_net"));
  spit(root_ / "engine" / "hub_config.yaml", profile_with_network("lab_net"));
  // The list puts the traps first: the engine has the wanted network but the wrong kind, and the
  // broken profile must be skipped without ending the search. The last record is then the one
  // found.
  const std::vector<DeploymentRecord> records = {
      record("e", "engine", (root_ / "engine").string(), "engine"),
      record("b", "broken", (root_ / "broken").string()),
      record("o", "other", (root_ / "other").string()),
      record("g", "good", (root_ / "good").string()),
  };
  auto found = find_hub_by_network(records, "lab_net");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "g");
  EXPECT_EQ(find_hub_by_network(records, "nobody_net"), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
