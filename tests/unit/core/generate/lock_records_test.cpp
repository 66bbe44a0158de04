/*
 * Checks what is kept in a hub's lock file and what is derived from it: digests of written files,
 * unfinished layout steps, image descriptions, pins and prepared entries. Tests that need a lock
 * work in a temporary folder, write the state they start from, call the function under test and
 * read the lock back from disk. The remaining tests need no folder and cover render fingerprints,
 * companion containers and version requirements.
 */
#include "core/generate/lock_records.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/state/lock_file.hpp"
#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;
using records::YamlNode;
using ::testing::ElementsAre;
using testing::load_hub;
using testing::slurp_file;

// GoogleTest builds a new object for each test, so folder and configuration are never shared and a
// test may change them freely.
class LockBookkeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-records-XXXXXX").string();
    // `mkdtemp` writes the final name over the X characters, hence the mutable buffer. `canonical`
    // resolves links in the temporary path, so later paths have one spelling.
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(folder_, ec);
  }
  void put(const std::string& relative, std::string_view text) const {
    fs::create_directories((folder_ / relative).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before anything reads them.
    std::ofstream(folder_ / relative, std::ios::binary) << text;
  }
  // Reads, changes and writes back, so what earlier calls recorded survives. It also serves as the
  // first write, when the folder has no lock yet.
  void lock_with(const std::function<void(Lock&)>& change) const {
    Lock lock = read_lock(folder_);
    change(lock);
    ASSERT_TRUE(write_lock(folder_, lock));
  }
  fs::path folder_;
  HubConfig config_ = load_hub("hub_full.yaml");
};

TEST_F(LockBookkeeping, HandEditsAreFilesWhoseBytesNoLongerMatch) {
  put("a.txt", "same");
  put("b.txt", "edited");
  lock_with([](Lock& lock) {
    // The digests cover three outcomes: `a.txt` matches, `b.txt` differs by the case of one
    // letter, and `gone.txt` has no file, which does not count as a hand edit.
    lock.files = {{"a.txt", sha256_hex("same")}, {"b.txt", sha256_hex("editeD")}, {"gone.txt", sha256_hex("x")}};
  });
  EXPECT_THAT(files_changed_by_hand(folder_), ElementsAre("b.txt"));
}

TEST_F(LockBookkeeping, UnfinishedStepsAreRecordedOnceAndClearedOnlyWhenThere) {
  // No entry carries a true mark, so there is nothing to record and the lock file is not even
  // created.
  const std::vector<MarkedLayoutStep> unmarked = {{4, {{"pull", false}}}, {5, {}}};
  ASSERT_TRUE(record_unfinished_steps(folder_, unmarked));
  EXPECT_FALSE(fs::exists(lock_path(folder_)));

  // One true mark is enough for step 5, although its first entry is false; step 6 has none and is
  // left out.
  const std::vector<MarkedLayoutStep> marked = {{5, {{"pin", false}, {"pin again", true}}}, {6, {{"x", false}}}};
  ASSERT_TRUE(record_unfinished_steps(folder_, marked));
  ASSERT_TRUE(record_unfinished_steps(folder_, marked));
  EXPECT_THAT(read_lock(folder_).unfinished, ElementsAre(5U));

  // Written by hand with its own spacing, so that any rewrite would show in the bytes. Clearing
  // the absent step 6 must leave them alone, while clearing 5 removes both copies and leaves 7.
  put("hub_lock.json", "{\"version\": 1, \"unfinished\": [5, 7, 5]}");
  ASSERT_TRUE(clear_unfinished_step(folder_, 6));
  EXPECT_EQ(slurp_file(lock_path(folder_)), "{\"version\": 1, \"unfinished\": [5, 7, 5]}");
  ASSERT_TRUE(clear_unfinished_step(folder_, 5));
  EXPECT_THAT(read_lock(folder_).unfinished, ElementsAre(7U));
}

TEST_F(LockBookkeeping, DescriptionsAreRecordedForRunningServicesWithTheirImages) {
  records::Description described;
  described.name = "x";
  lock_with([&](Lock& lock) {
    lock.described.emplace("left", records::Described{"old/left:1", described});
    // An image recorded without a description stays in the lock but is not counted among the
    // described services.
    lock.described.emplace("empty", records::Described{"old/empty:1", std::nullopt});
  });
  EXPECT_THAT(described_services_in_lock(folder_), ::testing::SizeIs(1));

  // Of the three given, `wendle` is dropped. With `left` kept from before, `tarrow` and `ostel`
  // make three described services.
  DescribedServices given = {{"tarrow", described}, {"wendle", described}, {"ostel", described}};
  ASSERT_TRUE(record_described_services(folder_, config_, given));
  const Lock lock = read_lock(folder_);
  EXPECT_EQ(lock.described.at("tarrow").image, "yormund/tarrow:7");
  EXPECT_EQ(lock.described.at("ostel").image, "yormund/ostel:3");
  EXPECT_FALSE(lock.described.contains("wendle")) << "wendle is off";
  EXPECT_TRUE(lock.described.contains("left"));
  EXPECT_THAT(described_services_in_lock(folder_), ::testing::SizeIs(3));
}

// Peers come in two shapes, a mapping with a host list and a plain scalar. `hosts` is added first,
// so taking it out changes the order of the remaining keys.
YamlNode facts_with_peers(std::string_view cobbard_host) {
  YamlNode facts = YamlNode::mapping();
  facts.add("me", YamlNode::scalar("pimsel"));
  YamlNode peers = YamlNode::mapping();
  YamlNode cobbard = YamlNode::mapping();
  cobbard.add("hosts", yaml_text_list({cobbard_host}));
  cobbard.add("url", YamlNode::scalar("http://cobbard"));
  cobbard.add("port", YamlNode::scalar("80"));
  peers.add("cobbard", std::move(cobbard));
  peers.add("plain", YamlNode::scalar("text"));
  facts.add("peers", std::move(peers));
  return facts;
}

// `from` covers all inputs, `hosts` the host lists, and `apart` the inputs without those lists. A
// changed host thus moves the first two and leaves `apart` equal, while a changed override moves
// `apart` and leaves `hosts`.
TEST(RenderFingerprints, HostListsAreDigestedApartFromTheRest) {
  YamlNode no_peers = YamlNode::mapping();
  no_peers.add("me", YamlNode::scalar("pimsel"));
  const auto bare = render_input_fingerprints("img", no_peers, "");
  EXPECT_EQ(bare.hosts, sha256_hex(render_document_yaml(YamlNode::mapping())));
  EXPECT_EQ(bare.apart, bare.from);
  EXPECT_EQ(bare.from, render_generated_yaml("img", "", no_peers));

  const auto one = render_input_fingerprints("img", facts_with_peers("a.example"), "k: 1\n");
  const auto two = render_input_fingerprints("img", facts_with_peers("b.example"), "k: 1\n");
  EXPECT_NE(one.from, two.from);
  EXPECT_NE(one.hosts, two.hosts);
  EXPECT_EQ(one.apart, two.apart);
  EXPECT_NE(one.apart, one.from);
  const auto overridden = render_input_fingerprints("img", facts_with_peers("a.example"), "k: 2\n");
  EXPECT_EQ(overridden.hosts, one.hosts);
  EXPECT_NE(overridden.apart, one.apart);

  // The host lists come out of the peer as the documents' mappings remove a key: the last key
  // takes its place.
  YamlNode taken = YamlNode::mapping();
  YamlNode taken_peers = YamlNode::mapping();
  YamlNode cobbard = YamlNode::mapping();
  // From `hosts, url, port` the last key moves into the first slot, giving `port, url`. The order
  // matters because rendered texts are compared.
  cobbard.add("port", YamlNode::scalar("80"));
  cobbard.add("url", YamlNode::scalar("http://cobbard"));
  taken_peers.add("cobbard", std::move(cobbard));
  taken_peers.add("plain", YamlNode::scalar("text"));
  taken.add("me", YamlNode::scalar("pimsel"));
  taken.add("peers", std::move(taken_peers));
  EXPECT_EQ(one.apart, render_generated_yaml("img", "k: 1\n", taken));
}

TEST_F(LockBookkeeping, ImagesWithPinsFollowTheConfiguredImage) {
  lock_with([](Lock& lock) {
    lock.pins.emplace("tarrow", Pin{"yormund/tarrow:7", "sha256:t"});
    // Pinned for `:0` while the hub is configured with `:1`, so this digest must not be attached.
    lock.pins.emplace("cobbard", Pin{"yormund/cobbard:0", "sha256:c"});
    lock.pins.emplace("ostel", Pin{"yormund/ostel:3", "sha256:o"});
  });
  const auto images = images_with_pins(folder_, config_);
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images.front(), (ServiceImage{"tarrow", "tarrow", "yormund/tarrow:7@sha256:t"}));
  EXPECT_EQ(image_with_pin_of_service(folder_, config_, "cobbard"), "yormund/cobbard:1");
  EXPECT_EQ(image_with_pin_of_service(folder_, config_, "ostel"), "yormund/ostel:3@sha256:o");
  EXPECT_EQ(image_with_pin_of_service(folder_, config_, "wendle"), std::nullopt);
  for (const auto& image : images) EXPECT_NE(image.service, "wendle");

  // The same rule through a changed hub: the pin for `:7` stays in the lock, yet `:8` comes out
  // without a digest.
  HubConfig moved = config_;
  hub_service_by_name_mut(moved, "tarrow").image = "yormund/tarrow:8";
  EXPECT_EQ(images_with_pins(folder_, moved).front().image, "yormund/tarrow:8");
}

// One entry is kept per name, and the later value wins.
TEST_F(LockBookkeeping, PreparedEntriesReplaceOlderOnes) {
  ASSERT_TRUE(record_lock_text_entry(folder_, "pimsel", "sha256:1"));
  ASSERT_TRUE(record_lock_text_entry(folder_, "pimsel", "sha256:2"));
  EXPECT_EQ(read_lock(folder_).prepared, (std::map<std::string, std::string>{{"pimsel", "sha256:2"}}));
}

TEST(CompanionContainers, OnlyTheRunningTaskServiceHasItsRunner) {
  HubConfig config = load_hub("hub_full.yaml");
  EXPECT_THAT(companion_containers(config, "tarrow"), ElementsAre("tarrow-ricker"));
  EXPECT_TRUE(companion_containers(config, "cobbard").empty());
  EXPECT_EQ(companion_owner_host(config, "tarrow-ricker"), "tarrow");
  // The ending alone does not make a companion: `cobbard` has no runner, so the name has no owner.
  EXPECT_EQ(companion_owner_host(config, "cobbard-ricker"), std::nullopt);
  hub_service_by_name_mut(config, "tarrow").image.reset();
  EXPECT_TRUE(companion_containers(config, "tarrow").empty());
  EXPECT_EQ(companion_owner_host(config, "tarrow-ricker"), std::nullopt);
}

TEST(VersionRequirement, BoundsOfEachOperator) {
  struct Case {
    const char* version;
    const char* requirement;
    bool satisfied;
  };
  // Parts compare as numbers, so 2.10.1 is above 2.9. A missing part is not zero: 2.1 is below
  // 2.1.0, and 2 is below 2.0. `==2.1` accepts 2.1.7 by its leading parts but not 2.10, whereas
  // `<=3` rejects 3.0.1. An unknown operator such as `~` and an empty requirement restrict
  // nothing.
  for (const Case& c : {
           Case{"v2.10.1", ">=2.9, <3", true},
           Case{"2.1", ">= 2.1.0", false},
           Case{"2.1.7", "==2.1", true},
           Case{"2.10", "==2.1", false},
           Case{"1.0", "~2", true},
           Case{"1.0", "", true},
           Case{"3", "<=3", true},
           Case{"3.0.1", "<=3", false},
           Case{"3", ">3", false},
           Case{"vv4.0-rc1", ">v3.9", true},
           Case{"2", "<2.0", true},
       }) {
    EXPECT_EQ(version_satisfies_requirement(c.version, c.requirement), c.satisfied)
        << c.version << " against " << c.requirement;
  }
}

// An empty result means the text belongs to another operator, which differs from false, a bound
// that was read and not met: 2.10.1 is below 2.11.
TEST(VersionRequirement, ABoundIsReadOnlyUnderItsOwnOperator) {
  const std::vector<std::uint64_t> release{2, 10, 1};
  EXPECT_EQ(parse_version_after_operator(">= v2.10", ">=", release, records::version_at_least), true);
  EXPECT_EQ(parse_version_after_operator(">= v2.10", "<=", release, records::version_at_most), std::nullopt);
  EXPECT_EQ(parse_version_after_operator(">=2.11", ">=", release, records::version_at_least), false);
  EXPECT_EQ(parse_version_after_operator("~2", ">=", release, records::version_at_least), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
