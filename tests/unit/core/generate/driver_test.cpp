/*
 * Runs the generating path from a hub config to a set of file texts, and from there to a hub
 * folder with its lock. The first tests work on the map from path to text that generate_hub_files
 * returns; the DriverFolder ones write into a temporary folder. There the order of steps matters:
 * refusals come before the first write, the profile is saved before the generated files, and the
 * lock follows what was written. The lock, hub_lock.json, is the state shared between runs: it
 * carries pins, recorded contracts and the digest of each written file.
 */
#include "core/generate/driver.hpp"

#include <stdlib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/generate/access.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "generate_fixture.hpp"
#include "records/yaml.hpp"
#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using zimbrel::testing::file_mode;
using records::HubConfig;
using ::testing::ElementsAre;
using testing::load_hub;
using testing::slurp_file;

// The value of a mapping's key; null without it.
const records::YamlNode* value(const records::YamlNode& mapping, std::string_view key) {
  for (const auto& entry : mapping.entries)
    if (entry.key.text == key) return &entry.value;
  return nullptr;
}

std::vector<std::string> paths_of(const GeneratedFiles& files) {
  std::vector<std::string> out;
  for (const auto& [path, text] : files) out.push_back(path);
  return out;
}

// Descriptions may be left out; the hub is then rendered from its config alone. An error is thrown
// so that the test stops with its message.
GeneratedFiles generated(const HubConfig& config, const DescribedServices& described = {}) {
  auto files = generate_hub_files(config, described);
  if (!files) throw std::runtime_error(files.error().message());
  return *files;
}

class DriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-driver-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a string that can be changed.
    // canonical resolves links on the way, such as a linked temporary folder, so that folder_ is
    // the real path.
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // The pruning test puts this folder beside folder_, so it has to be removed on its own. The
    // error code is ignored: in the other tests there is nothing to remove, and that must not fail
    // them.
    fs::remove_all(folder_.parent_path() / (folder_.filename().string() + "-outside"), ec);
    fs::remove_all(folder_, ec);
  }
  // Parents are made as needed, and the file is binary so that its bytes, which digests in the
  // lock are compared with, are exactly `text`.
  void put(const std::string& relative, std::string_view text) const {
    fs::create_directories((folder_ / relative).parent_path());
    std::ofstream(folder_ / relative, std::ios::binary) << text;
  }
  // ASSERT_TRUE leaves just this helper, not the test that called it: after a failed save the test
  // runs on, already marked as failed.
  void save(const HubConfig& config) const { ASSERT_TRUE(save_profile(folder_, new_hub_profile(config))); }
  fs::path folder_;
};

TEST(GenerateHubFiles, FullHubGetsEveryMemberWithTheRenderersTexts) {
  const HubConfig config = load_hub("hub_full.yaml");
  const GeneratedFiles files = generated(config, testing::full_hub_descriptions());
  EXPECT_THAT(paths_of(files),
              ElementsAre("configs/Caddyfile", "configs/livekit.yaml", "configs/ostel.yaml", "configs/rustfs_init.yaml",
                          "docker-compose.yaml", "mesh.env", "secrets/access.json", "secrets/tarrow.api",
                          "secrets/tarrow.token"));
  EXPECT_EQ(files.at("docker-compose.yaml"), slurp_file(testing::generate_data("full.compose.yaml")));
  EXPECT_EQ(files.at("configs/ostel.yaml"), slurp_file(testing::generate_data("full.ostel.yaml")));
  EXPECT_EQ(files.at("configs/Caddyfile"), slurp_file(testing::generate_data("full.Caddyfile")));
  EXPECT_EQ(files.at("configs/livekit.yaml"), slurp_file(testing::generate_data("full.livekit.yaml")));
  EXPECT_EQ(files.at("configs/rustfs_init.yaml"), slurp_file(testing::generate_data("full.storage_init.yaml")));
  EXPECT_EQ(files.at("secrets/access.json"), slurp_file(testing::generate_data("full.access.json")));
  EXPECT_EQ(files.at("secrets/tarrow.api"), "123\n");
  EXPECT_EQ(files.at("secrets/tarrow.token"), "yes\n");
  EXPECT_EQ(files.at("mesh.env"), "TS_AUTHKEY=tskey-1\n");
}

TEST(GenerateHubFiles, OptionalMembersFollowTheirBlocks) {
  struct Case {
    const char* name;
    void (*change)(HubConfig&);
    std::vector<std::string> absent;
  };
  // The cases change one thing in a freshly loaded full hub. The media server's file hangs on the
  // service lumbry and not on the livekit block alone: it goes when lumbry is off or has no image,
  // and tarrow's secrets go likewise without an image. The compose file and the Caddyfile stay in
  // all of these cases.
  const std::vector<Case> cases = {
      {"identity server off", [](HubConfig& c) { c.ostel->enabled = false; }, {"configs/ostel.yaml", "secrets/access.json"}},
      {"no identity server", [](HubConfig& c) { c.ostel.reset(); }, {"configs/ostel.yaml", "secrets/access.json"}},
      {"mesh off", [](HubConfig& c) { c.mesh->enabled = false; }, {"mesh.env"}},
      {"media service off", [](HubConfig& c) { hub_service_by_name_mut(c, "lumbry").enabled = false; },
       {"configs/livekit.yaml"}},
      {"media service without image", [](HubConfig& c) { hub_service_by_name_mut(c, "lumbry").image.reset(); },
       {"configs/livekit.yaml"}},
      {"task service without image", [](HubConfig& c) { hub_service_by_name_mut(c, "tarrow").image.reset(); },
       {"secrets/tarrow.api", "secrets/tarrow.token"}},
  };
  for (const auto& c : cases) {
    HubConfig config = load_hub("hub_full.yaml");
    c.change(config);
    const GeneratedFiles files = generated(config, testing::full_hub_descriptions());
    for (const auto& path : c.absent) EXPECT_FALSE(files.contains(path)) << c.name << ": " << path;
    EXPECT_TRUE(files.contains("docker-compose.yaml")) << c.name;
    EXPECT_TRUE(files.contains("configs/Caddyfile")) << c.name;
  }
  HubConfig empty_key = load_hub("hub_full.yaml");
  // mesh.env follows the mesh block being on, not the key: an empty key gives an empty value
  // rather than no file.
  empty_key.mesh->auth_key.clear();
  EXPECT_EQ(generated(empty_key).at("mesh.env"), "TS_AUTHKEY=\n");
}

TEST(GenerateHubFiles, NamesThatWouldLeadOutOfTheFolderAreRefused) {
  struct Case {
    const char* name;
    void (*change)(HubConfig&);
    std::string refused;
  };
  // Hosts and secret names become parts of paths such as configs/ostel.yaml and
  // secrets/tarrow.api, so climbing parts, an absolute path and a bare `..` are refused before any
  // text is returned, and the error holds the name as it was given.
  const std::vector<Case> cases = {
      {"secret", [](HubConfig& c) { hub_service_by_name_mut(c, "tarrow").secrets.emplace("../../escape", "x"); },
       "../../escape"},
      {"service host", [](HubConfig& c) { hub_service_by_name_mut(c, "tarrow").host = "../tarrow"; }, "../tarrow"},
      {"identity server host", [](HubConfig& c) { c.ostel->host = "../../etc/ostel"; }, "../../etc/ostel"},
      {"media server host", [](HubConfig& c) { c.livekit->host = "/tmp/livekit"; }, "/tmp/livekit"},
      {"storage init host", [](HubConfig& c) { c.minio.init_container_host = ".."; }, ".."},
  };
  for (const auto& c : cases) {
    HubConfig config = load_hub("hub_full.yaml");
    c.change(config);
    auto files = generate_hub_files(config, {});
    ASSERT_FALSE(files.has_value()) << c.name;
    EXPECT_EQ(files.error().name, c.refused) << c.name;
  }
}

TEST(ApplyPins, OnlyPinsOfTheConfiguredImageWithADigestApply) {
  const HubConfig config = load_hub("hub_minimal.yaml");
  const GeneratedFiles plain = generated(config);
  struct Case {
    const char* name;
    PinMap pins;
    bool pinned;
  };
  // The hub runs yormund/pimsel:2. A pin made for tag 1 belongs to another image and must not put
  // its digest on tag 2; a pin without a digest has nothing to add.
  const std::vector<Case> cases = {
      {"matching pin", {{"pimsel", Pin{"yormund/pimsel:2", "sha256:abc"}}}, true},
      {"pin of another image", {{"pimsel", Pin{"yormund/pimsel:1", "sha256:abc"}}}, false},
      {"pin without digest", {{"pimsel", Pin{"yormund/pimsel:2", std::nullopt}}}, false},
      {"no pins", {}, false},
  };
  for (const auto& c : cases) {
    GeneratedFiles files = plain;
    apply_pins_to_generated_compose(files, config, c.pins);
    const bool has = files.at("docker-compose.yaml").find("yormund/pimsel:2@sha256:abc") != std::string::npos;
    EXPECT_EQ(has, c.pinned) << c.name;
    if (!c.pinned) {
      // Without a pin to apply, the text has to stay the same to the byte, not be parsed and
      // written again in another form.
      EXPECT_EQ(files, plain) << c.name;
    }
  }
  GeneratedFiles broken = plain;
  // A compose text that does not parse is left as it is, so applying pins does not empty or cut
  // it.
  broken["docker-compose.yaml"] = "services: [unclosed\n";
  const GeneratedFiles before = broken;
  apply_pins_to_generated_compose(broken, config, {{"pimsel", Pin{"yormund/pimsel:2", "sha256:abc"}}});
  EXPECT_EQ(broken, before);
}

TEST_F(DriverFolder, WritesRecordsAndKeepsSecretsOwnerOnly) {
  const HubConfig config = load_hub("hub_full.yaml");
  const GeneratedFiles files = generated(config, testing::full_hub_descriptions());
  ASSERT_TRUE(write_generated_files(folder_, config, files));
  const Lock lock = read_lock(folder_);
  EXPECT_EQ(lock.version, 1U);
  EXPECT_EQ(lock.layout, 7U);
  EXPECT_EQ(lock.generated_by, "0.20.0");
  ASSERT_EQ(lock.files.size(), files.size());
  const auto hub_id = read_hub_mark(folder_);
  ASSERT_TRUE(hub_id);
  // The written compose file carries the hub's mark, which the generated set does not have. The id
  // is read from the folder after the writing, so the expected text is made here by marking a copy
  // with that id.
  GeneratedFiles marked = files;
  mark_generated_compose(marked, *hub_id);
  for (const auto& [path, text] : marked) {
    EXPECT_EQ(slurp_file(folder_ / path), text) << path;
    EXPECT_EQ(lock.files.at(path), sha256_hex(text)) << path;
  }
  // The secrets folder is closed to other users of the host, so tarrow.api can be readable by all
  // without being open to them there.
  EXPECT_EQ(file_mode(folder_ / "secrets"), 0700U);
  EXPECT_EQ(file_mode(folder_ / "secrets/tarrow.api"), 0644U) << "a service of any uid reads its secret file";
  EXPECT_EQ(file_mode(folder_ / "secrets/access.json"), 0600U);
  EXPECT_EQ(file_mode(folder_ / "mesh.env"), 0600U);
  EXPECT_EQ(file_mode(folder_ / "docker-compose.yaml"), 0600U) << "it carries the database's password";
}

TEST_F(DriverFolder, PinnedComposeIsWrittenAndRecordedWhileTheCallersSetStaysPlain) {
  const HubConfig config = load_hub("hub_minimal.yaml");
  Lock lock = read_lock(folder_);
  // The pin is taken from the lock in the folder, not from the caller: `files` goes in without it,
  // and the set is checked afterwards to be still without a digest.
  lock.pins.emplace("pimsel", Pin{"yormund/pimsel:2", "sha256:abc"});
  ASSERT_TRUE(write_lock(folder_, lock));
  const GeneratedFiles files = generated(config);
  ASSERT_TRUE(write_generated_files(folder_, config, files));
  const std::string written = slurp_file(folder_ / "docker-compose.yaml");
  EXPECT_NE(written.find("image: yormund/pimsel:2@sha256:abc"), std::string::npos) << written;
  EXPECT_EQ(files.at("docker-compose.yaml").find("@sha256"), std::string::npos);
  // The lock has to hold the digest of the pinned text, the one on disk; a digest of the plain
  // text would make the file look edited by hand.
  EXPECT_EQ(read_lock(folder_).files.at("docker-compose.yaml"), sha256_hex(written));
  EXPECT_EQ(read_lock(folder_).pins, lock.pins);
}

TEST_F(DriverFolder, EveryServiceVolumeAndNetworkCarriesTheFoldersMark) {
  const HubConfig config = load_hub("hub_full.yaml");
  ASSERT_TRUE(write_generated_files(folder_, config, generated(config, testing::full_hub_descriptions())));
  const auto hub_id = read_hub_mark(folder_);
  ASSERT_TRUE(hub_id) << "the first writing records the hub's id";
  auto document = records::parse_yaml(slurp_file(folder_ / "docker-compose.yaml"));
  ASSERT_TRUE(document);
  std::size_t marked = 0;
  for (const char* section : {"services", "volumes", "networks"}) {
    const records::YamlNode* objects = value(*document, section);
    ASSERT_NE(objects, nullptr) << section;
    ASSERT_FALSE(objects->entries.empty()) << section;
    for (const auto& entry : objects->entries) {
      const records::YamlNode* labels = value(entry.value, "labels");
      ASSERT_NE(labels, nullptr) << section << " " << entry.key.text;
      const records::YamlNode* mark = value(*labels, "zimbrel.hub");
      ASSERT_NE(mark, nullptr) << section << " " << entry.key.text;
      EXPECT_EQ(mark->text, *hub_id) << section << " " << entry.key.text;
      ++marked;
    }
  }
  // Compose makes an undeclared default network by itself and without this label, so it has to be
  // in the file to be marked.
  EXPECT_NE(value(*value(*document, "networks"), "default"), nullptr) << "the project's default network is declared";

  // A later writing keeps the id; labels of a list form get the mark as one more item.
  ASSERT_TRUE(write_generated_files(folder_, config, generated(config, testing::full_hub_descriptions())));
  EXPECT_EQ(read_hub_mark(folder_), hub_id);
  GeneratedFiles listed{{"docker-compose.yaml", "services:\n  a:\n    labels: [\"x=y\"]\n"}};
  mark_generated_compose(listed, "ab");
  EXPECT_NE(listed.at("docker-compose.yaml").find("- zimbrel.hub=ab"), std::string::npos) << listed.at("docker-compose.yaml");
  EXPECT_NE(listed.at("docker-compose.yaml").find("x=y"), std::string::npos);
  EXPECT_GT(marked, 5u);
}

// A copy made a hub of its own carries its own id in the compose file it has, whatever form its
// labels take; the lock keeps telling a file edited by hand from one as written.
TEST_F(DriverFolder, AComposeFileIsMarkedAgainWithAnotherIdInPlaceOfTheOld) {
  const std::string old_id(32, 'a'), new_id(32, 'b');
  // The old id stands in a mapping, in a list and on a volume, so a replacement that knows one
  // form or one section would leave a copy behind.
  const std::string compose = "services:\n  a:\n    image: x\n    labels:\n      zimbrel.hub: \"" + old_id +
                              "\"\n  b:\n    labels: [\"x=y\", \"zimbrel.hub=" + old_id +
                              "\"]\nvolumes:\n  data:\n    labels:\n      zimbrel.hub: \"" + old_id + "\"\n";
  for (const bool edited_by_hand : {false, true}) {
    SCOPED_TRACE(edited_by_hand ? "edited by hand" : "as written");
    put("docker-compose.yaml", compose);
    Lock lock = read_lock(folder_);
    // A recorded digest that does not fit the file is what marks it as edited by hand. After the
    // marking the lock gets the new digest only if the old one fitted; otherwise it is left alone,
    // so that the edit is still noticed.
    lock.files = {{"docker-compose.yaml", edited_by_hand ? std::string(64, '0') : sha256_hex(compose)}};
    ASSERT_TRUE(write_lock(folder_, lock));
    ASSERT_TRUE(remark_compose_file(folder_, new_id));
    const std::string marked = slurp_file(folder_ / "docker-compose.yaml");
    EXPECT_EQ(marked.find(old_id), std::string::npos) << marked;
    EXPECT_NE(marked.find("- zimbrel.hub=" + new_id), std::string::npos) << marked;
    EXPECT_NE(marked.find("x=y"), std::string::npos);
    EXPECT_NE(marked.find("image: x"), std::string::npos);
    const std::string recorded = read_lock(folder_).files.at("docker-compose.yaml");
    EXPECT_EQ(recorded, edited_by_hand ? std::string(64, '0') : sha256_hex(marked));
  }
  // The stack's network under another name, wherever the file names it.
  put("docker-compose.yaml", "services:\n  a:\n    networks: [inner]\n  b:\n    networks:\n      inner:\n        aliases: [b]\n"
                             "networks:\n  inner:\n    driver: bridge\n    name: inner\n");
  // The name stands in four places here, and the checks below visit them in turn: the key under
  // `networks`, its `name` value, the item in a's list and the key in b's mapping. A service left
  // with the old name would point to a network the file no longer declares.
  ASSERT_TRUE(remark_compose_file(folder_, new_id, NetworkRename{"inner", "inner-bb"}));
  auto renamed = records::parse_yaml(slurp_file(folder_ / "docker-compose.yaml"));
  ASSERT_TRUE(renamed.has_value());
  const records::YamlNode* networks = value(*renamed, "networks");
  ASSERT_NE(networks, nullptr);
  ASSERT_NE(value(*networks, "inner-bb"), nullptr);
  EXPECT_EQ(value(*networks, "inner"), nullptr);
  EXPECT_EQ(value(*value(*networks, "inner-bb"), "name")->text, "inner-bb");
  const records::YamlNode* services = value(*renamed, "services");
  EXPECT_EQ(value(*value(*services, "a"), "networks")->items.at(0).text, "inner-bb");
  EXPECT_NE(value(*value(*value(*services, "b"), "networks"), "inner-bb"), nullptr);

  put("docker-compose.yaml", "services: [\n");
  EXPECT_FALSE(remark_compose_file(folder_, new_id));
  fs::remove(folder_ / "docker-compose.yaml");
  EXPECT_TRUE(remark_compose_file(folder_, new_id)) << "no compose file: nothing to mark";
}

// A stop between a rewrite of the compose file and its lock leaves the lock naming the old text
// while the file holds the new one, and the record of the rewrite beside them: the next rewrite
// makes the lock follow the file, and a file edited by hand stays one.
TEST_F(DriverFolder, ARewriteCutShortBeforeItsLockIsFinishedByTheNext) {
  const std::string old_id(32, 'a'), new_id(32, 'b');
  const std::string before = "services:\n  a:\n    image: x\n    labels:\n      zimbrel.hub: \"" + old_id + "\"\n";
  // The text remark_compose_file writes from `before`.
  put("docker-compose.yaml", before);
  ASSERT_TRUE(remark_compose_file(folder_, new_id));
  const std::string after = slurp_file(folder_ / "docker-compose.yaml");
  ASSERT_NE(after, before);
  std::string edited = after;
  // 8 is the length of `image: x`. The edited text fits neither digest in the record below.
  edited.replace(edited.find("image: x"), 8, "image: y");
  const fs::path pending = folder_ / ".zimbrel" / "compose-rewrite.json";
  const std::string record = fmt::format(R"({{"from":"{}","to":"{}"}})", sha256_hex(before), sha256_hex(after)) + "\n";
  struct Case {
    const char* what;
    std::string file;       // what the stop left in the compose file
    bool recorded;          // the record of the rewrite stands
    std::string then_file;  // the compose file after the next rewrite
    bool by_hand;           // it is then still a file changed by hand
  };
  // The lock names the digest of `before` throughout. If the file fits the record's `to`, the lock
  // is moved to it; if it fits `from`, the rewrite is done again. An edited file fits neither, so
  // the lock keeps the old digest and the file still counts as changed by hand. Without a record
  // the new text cannot be told from such an edit.
  const std::vector<Case> cases{
      {"stopped after the file was written", after, true, after, false},
      {"stopped before the file was written", before, true, after, false},
      {"edited by hand after the stop", edited, true, edited, true},
      {"no record: an edit by hand", after, false, after, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("docker-compose.yaml", c.file);
    Lock lock = read_lock(folder_);
    lock.files = {{"docker-compose.yaml", sha256_hex(before)}};
    ASSERT_TRUE(write_lock(folder_, lock));
    fs::create_directories(pending.parent_path());
    if (c.recorded) std::ofstream(pending) << record;
    else fs::remove(pending);
    // The same id is given again, so a file that already carries it does not change and just the
    // bookkeeping is left to do.
    ASSERT_TRUE(remark_compose_file(folder_, new_id));
    EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml"), c.then_file);
    EXPECT_EQ(files_changed_by_hand(folder_).empty(), !c.by_hand);
    EXPECT_FALSE(fs::exists(pending)) << "the record goes once the rewrite is finished";
  }
}

TEST_F(DriverFolder, StaleFilesArePrunedButServiceConfigsAndPathsOutsideStay) {
  HubConfig config = load_hub("hub_full.yaml");
  const fs::path outside = folder_.parent_path() / (folder_.filename().string() + "-outside");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine";
  put("configs/tarrow.yaml", "rendered by the image");
  put("configs/wendle.yaml", "wendle is off");
  put("configs/ostel.yaml", "old identity server");
  // A link inside the folder that leads out of it: `through/keep.txt` looks like a path within the
  // hub but is the file outside.
  fs::create_directory_symlink(outside, folder_ / "through");
  Lock lock = read_lock(folder_);
  // The digests are made up and fit no file, so staying or going does not depend on them. The last
  // three entries reach keep.txt by an absolute path, by `..` and through the link.
  lock.files = {{"configs/tarrow.yaml", "d1"},
                {"configs/wendle.yaml", "d2"},
                {"configs/ostel.yaml", "d3"},
                {(outside / "keep.txt").string(), "d4"},
                {"../" + outside.filename().string() + "/keep.txt", "d5"},
                {"through/keep.txt", "d6"}};
  ASSERT_TRUE(write_lock(folder_, lock));
  config.ostel->enabled = false;

  const GeneratedFiles files = generated(config);
  ASSERT_TRUE(write_generated_files(folder_, config, files));
  const Lock after = read_lock(folder_);
  // This run does not generate tarrow.yaml, but tarrow is on, so its file and old digest stay.
  // wendle is off and ostel has just been turned off, so theirs go from the folder and from the
  // lock.
  EXPECT_EQ(after.files.at("configs/tarrow.yaml"), "d1");
  EXPECT_TRUE(fs::exists(folder_ / "configs/tarrow.yaml"));
  for (const char* gone : {"configs/wendle.yaml", "configs/ostel.yaml"}) {
    EXPECT_FALSE(after.files.contains(gone)) << gone;
    EXPECT_FALSE(fs::exists(folder_ / gone)) << gone;
  }
  EXPECT_EQ(slurp_file(outside / "keep.txt"), "mine");
  // The lock must name the generated files and tarrow.yaml, nothing else: the entries leading
  // outside are dropped although the file there is kept. The sort puts the added path where the
  // lock's own order has it.
  std::vector<std::string> expected = paths_of(files);
  expected.push_back("configs/tarrow.yaml");
  std::ranges::sort(expected);
  std::vector<std::string> recorded;
  for (const auto& [path, digest] : after.files) recorded.push_back(path);
  EXPECT_EQ(recorded, expected);
}

TEST_F(DriverFolder, AFailedWriteLeavesTheLockAlone) {
  const HubConfig config = load_hub("hub_minimal.yaml");
  // With a plain file named `configs`, the folder for the Caddyfile cannot be made and the writing
  // fails. The lock is compared byte for byte, so the old mesh.env entry must survive too: a lock
  // changed too early would describe files that were not written.
  put("configs", "a file where a folder belongs");
  Lock lock = read_lock(folder_);
  lock.files = {{"mesh.env", "d"}};
  ASSERT_TRUE(write_lock(folder_, lock));
  const std::string before = slurp_file(folder_ / "hub_lock.json");
  EXPECT_FALSE(write_generated_files(folder_, config, generated(config)));
  EXPECT_EQ(slurp_file(folder_ / "hub_lock.json"), before);
}

TEST_F(DriverFolder, WriteHubFilesSavesTheProfileWithImageChangesFirst) {
  HubConfig config = load_hub("hub_minimal.yaml");
  ASSERT_TRUE(write_hub_files(folder_, config, {{"pimsel", "yormund/pimsel:3"}}));
  auto profile = load_profile(folder_);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(hub_service_by_name(profile->config, "pimsel").image, "yormund/pimsel:3");
  EXPECT_NE(slurp_file(folder_ / "docker-compose.yaml").find("yormund/pimsel:3"), std::string::npos);

  // A profile that cannot be saved stops before any generated file is written.
  fs::remove_all(folder_ / "docker-compose.yaml");
  fs::remove(folder_ / "hub_config.yaml");
  // A folder with something in it cannot be replaced by a file, so saving the profile fails even
  // for root.
  fs::create_directories(folder_ / "hub_config.yaml" / "busy");
  EXPECT_FALSE(write_hub_files(folder_, config));
  EXPECT_FALSE(fs::exists(folder_ / "docker-compose.yaml"));
}

TEST_F(DriverFolder, RegenerateKeepsThePreviousComposeAndASecondRunChangesNothing) {
  save(load_hub("hub_full.yaml"));
  put("docker-compose.yaml", "services: {old: {image: x}}\n");
  Lock current = read_lock(folder_);
  current.layout = 7;
  ASSERT_TRUE(write_lock(folder_, current));
  auto first = regenerate_deployment_files(folder_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml.bak"), "services: {old: {image: x}}\n");
  const std::string lock = slurp_file(folder_ / "hub_lock.json");
  const std::string compose = slurp_file(folder_ / "docker-compose.yaml");
  ASSERT_TRUE(regenerate_deployment_files(folder_));
  EXPECT_EQ(slurp_file(folder_ / "hub_lock.json"), lock);
  EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml"), compose);
  // The second run copies the compose file again, so the backup now equals it and the old text is
  // gone.
  EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml.bak"), compose);
}

TEST_F(DriverFolder, RegenerateWithoutAComposeFileWritesNoBackup) {
  save(load_hub("hub_minimal.yaml"));
  ASSERT_TRUE(regenerate_deployment_files(folder_));
  EXPECT_FALSE(fs::exists(folder_ / "docker-compose.yaml.bak"));
  EXPECT_TRUE(fs::exists(folder_ / "docker-compose.yaml"));
}

TEST_F(DriverFolder, RegenerateRefusesAnUnfinishedUpdateAndWritesNothing) {
  save(load_hub("hub_minimal.yaml"));
  put("docker-compose.yaml", "services: {}\n");
  Lock lock = read_lock(folder_);
  // A list that is not empty marks the update as unfinished. The refusal has to come before the
  // backup, the lock and the configs folder are touched, which the checks below look at one by
  // one.
  lock.unfinished = {5};
  ASSERT_TRUE(write_lock(folder_, lock));
  const std::string before = slurp_file(folder_ / "hub_lock.json");
  auto refused = regenerate_deployment_files(folder_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("this hub's last update did not finish ("));
  EXPECT_FALSE(fs::exists(folder_ / "docker-compose.yaml.bak"));
  EXPECT_EQ(slurp_file(folder_ / "hub_lock.json"), before);
  EXPECT_FALSE(fs::exists(folder_ / "configs"));
}

TEST_F(DriverFolder, RegenerateFromProfileAppliesImagesOrRefusesAnUnfinishedUpdate) {
  save(load_hub("hub_minimal.yaml"));
  ASSERT_TRUE(regenerate_from_profile(folder_, {{"pimsel", "yormund/pimsel:2"}}));
  auto profile = load_profile(folder_);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(hub_service_by_name(profile->config, "pimsel").image, "yormund/pimsel:2");
  EXPECT_NE(slurp_file(folder_ / "docker-compose.yaml").find("yormund/pimsel:2"), std::string::npos);

  Lock lock = read_lock(folder_);
  lock.unfinished = {5};
  ASSERT_TRUE(write_lock(folder_, lock));
  const std::string profile_before = slurp_file(folder_ / "hub_config.yaml");
  const std::string compose_before = slurp_file(folder_ / "docker-compose.yaml");
  // Another tag is asked for, so a write before the refusal would show in the profile or in the
  // compose file.
  auto refused = regenerate_from_profile(folder_, {{"pimsel", "yormund/pimsel:1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ProfileError::Layout>(refused.error().value));
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("this hub's last update did not finish ("));
  EXPECT_EQ(slurp_file(folder_ / "hub_config.yaml"), profile_before);
  EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml"), compose_before);
}

TEST_F(DriverFolder, RegenerateAddsWhatRecordedContractsAskForAndRefusesAWrongName) {
  save(load_hub("hub_minimal.yaml"));
  Lock lock = read_lock(folder_);
  records::Description pimsel;
  pimsel.name = "pimsel";
  pimsel.needs.storage = {"media"};
  pimsel.needs.secrets = {"webhook"};
  // The contract is recorded for yormund/pimsel:2, the image the hub runs. It asks for one bucket
  // and one secret; the run returns both as additions, the secret as a path within the folder, and
  // it also saves the secret to the profile and writes its file.
  lock.described.emplace("pimsel", records::Described{"yormund/pimsel:2", pimsel});
  ASSERT_TRUE(write_lock(folder_, lock));
  auto needs = regenerate_deployment_files(folder_);
  ASSERT_TRUE(needs) << needs.error().message();
  EXPECT_THAT(needs->secrets, ElementsAre("secrets/pimsel.webhook"));
  EXPECT_EQ(needs->buckets.size(), 1U);
  EXPECT_TRUE(fs::exists(folder_ / "secrets/pimsel.webhook"));
  auto saved = load_profile(folder_);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(hub_service_by_name(saved->config, "pimsel").secrets.contains("webhook"));

  lock = read_lock(folder_);
  // The same image now claims the name wendle, so the run must stop, and the compose file stays as
  // the first run left it.
  lock.described.at("pimsel").description->name = "wendle";
  ASSERT_TRUE(write_lock(folder_, lock));
  const std::string compose = slurp_file(folder_ / "docker-compose.yaml");
  auto refused = regenerate_deployment_files(folder_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("which says it is `wendle`"));
  EXPECT_THAT(refused.error().message(), ::testing::EndsWith(" Nothing was written."));
  EXPECT_EQ(slurp_file(folder_ / "docker-compose.yaml"), compose);
}

TEST_F(DriverFolder, RegenerateRefusesAHostThatLeadsOutOfTheFolderInWholeSentences) {
  HubConfig config = load_hub("hub_minimal.yaml");
  hub_service_by_name_mut(config, "pimsel").host = "../x";
  save(config);
  auto refused = regenerate_deployment_files(folder_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("\"../x\""));
  EXPECT_THAT(refused.error().message(), ::testing::EndsWith("a letter or a digit. Nothing was written."));
  EXPECT_FALSE(fs::exists(folder_ / "docker-compose.yaml"));
}

TEST_F(DriverFolder, RegenerateRefusesAServiceInTheDatabasesOrRedisPlaceAndWritesNothing) {
  // These hosts are taken by the stack's own database and Redis. Both rounds use one folder, which
  // works because the refused run leaves just the profile, and the next save writes over it.
  for (const char* host : {"db", "redis"}) {
    HubConfig config = load_hub("hub_minimal.yaml");
    hub_service_by_name_mut(config, "pimsel").host = host;
    save(config);
    const std::string profile = slurp_file(folder_ / "hub_config.yaml");
    auto refused = regenerate_deployment_files(folder_);
    ASSERT_FALSE(refused) << host;
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr(fmt::format("`pimsel` names the host \"{}\"", host)));
    EXPECT_THAT(refused.error().message(), ::testing::EndsWith("Nothing was written."));
    std::vector<std::string> left;
    // The listing goes into hidden folders too, so neither a lock nor a .zimbrel folder may be
    // left behind.
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) left.push_back(fs::relative(entry.path(), folder_));
    EXPECT_THAT(left, ElementsAre("hub_config.yaml")) << host;
    EXPECT_EQ(slurp_file(folder_ / "hub_config.yaml"), profile);
  }
}

TEST_F(DriverFolder, NetworkCountOfAComposeService) {
  EXPECT_EQ(compose_service_network_count(folder_, "web"), std::nullopt);
  put("docker-compose.yaml",
      "services:\n  text: {networks: hub}\n  list: {networks: [a, b]}\n  map: {networks: {a: {}, b: {}}}\n"
      "  none: {image: x}\n");
  struct Case {
    const char* service;
    std::optional<std::size_t> count;
  };
  // A list or mapping is counted by its entries. Plain text gives 0, while a service without
  // `networks` gives no value, the same as an unknown service, so a caller cannot tell those two
  // apart.
  for (const Case& c : {Case{"text", 0}, Case{"list", 2}, Case{"map", 2}, Case{"none", std::nullopt},
                        Case{"ghost", std::nullopt}}) {
    EXPECT_EQ(compose_service_network_count(folder_, c.service), c.count) << c.service;
  }
  put("docker-compose.yaml", "services: [unclosed\n");
  EXPECT_EQ(compose_service_network_count(folder_, "list"), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
