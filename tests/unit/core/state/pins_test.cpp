/*
 * Checks how image references are tied to digests and how the results are stored. Most tests work
 * on plain values: an image name is cut to its repository, the repository picks a digest from a
 * list, and the resulting pins become references for containers, services and compose text.
 * Inspection is replaced by a function made in the test, so no container engine is asked. The last
 * test uses a temporary folder, because merging pins reads and writes the lock file there.
 */
#include "core/state/pins.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/hub_builder.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

TEST(ImagePins, RepositoryOfAReference) {
  // A colon starts a tag when no slash follows it. In localhost:5443/yormund/tarrow:1.2 the first
  // colon belongs to the port and stays, the last one is cut. A digest goes along with the tag
  // before it, so caddy:2@sha256:ab gives caddy.
  const std::pair<const char*, const char*> cases[] = {
      {"caddy:2.11.4", "caddy"},
      {"caddy", "caddy"},
      {"localhost:5443/yormund/tarrow", "localhost:5443/yormund/tarrow"},
      {"localhost:5443/yormund/tarrow:1.2", "localhost:5443/yormund/tarrow"},
      {"caddy:2@sha256:ab", "caddy"},
      {"yormund/vaultry@sha256:ab", "yormund/vaultry"},
  };
  for (const auto& [image, repository] : cases) EXPECT_EQ(image_repository(image), repository) << image;
}

TEST(ImagePins, DigestOfTheMatchingRepository) {
  const std::vector<std::string> two = {"other@sha256:1", "caddy@sha256:2"};
  EXPECT_EQ(repo_digest_for_image("caddy:2.11.4", two), "sha256:2");
  EXPECT_EQ(repo_digest_for_image("other", two), "sha256:1");
  EXPECT_EQ(repo_digest_for_image("caddyx:1", two), std::nullopt);
  EXPECT_EQ(repo_digest_for_image("caddy:1", std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(repo_digest_for_image("localhost:5443/yormund/tarrow:1",
                                  std::vector<std::string>{"localhost:5443/yormund/tarrow@sha256:9"}),
            "sha256:9");
}

TEST(ImagePins, PinnedReferences) {
  EXPECT_EQ(pinned_reference(Pin{"caddy:2", "sha256:ab"}), "caddy:2@sha256:ab");
  // A digest already written in the image wins over the pin's own one, so the text comes back
  // unchanged.
  EXPECT_EQ(pinned_reference(Pin{"caddy:2@sha256:cd", "sha256:ab"}), "caddy:2@sha256:cd");
  EXPECT_EQ(pinned_reference(Pin{"caddy:2", std::nullopt}), std::nullopt);
  // An image whose pin has no digest gets no entry, so postgres:17 is absent from the map.
  EXPECT_EQ(pinned_references_by_image({{"gw", Pin{"caddy:2", "sha256:ab"}}, {"db", Pin{"postgres:17", {}}}}),
            (std::map<std::string, std::string>{{"caddy:2", "caddy:2@sha256:ab"}}));
}

TEST(ImagePins, PinImagesKeepsAnsweredImagesWithAMatchingDigest) {
  int calls = 0;
  ImageInspector inspect = [&](std::span<const std::pair<std::string, std::string>> pairs) {
    ++calls;
    std::vector<ImageIdentity> out;
    for (const auto& [name, image] : pairs) {
      // The default answer is an inspected image without digests; the lines below change it for
      // three images. redis:8 gets a digest of elsewhere/redis, which is not the repository redis,
      // so it ends without a pin.
      ImageIdentity identity{name, image, true, std::nullopt, std::nullopt, {}};
      if (image == "caddy:2") identity.repo_digests = {"caddy@sha256:gw"};
      if (image == "redis:8") identity.repo_digests = {"elsewhere/redis@sha256:x"};
      if (image == "missing:1") identity.inspected = false;
      out.push_back(identity);
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"gateway", "caddy:2"}, {"redis", "redis:8"}, {"x", "missing:1"}, {"gateway", "caddy:2"}};
  EXPECT_EQ(pin_images(pairs, inspect), (PinMap{{"gateway", Pin{"caddy:2", "sha256:gw"}}}));
  // An empty list is answered without asking the inspector, so the count stays at the one call
  // made above.
  EXPECT_EQ(pin_images({}, inspect), PinMap{});
  EXPECT_EQ(calls, 1);
}

TEST(ImagePins, ContainersToPinAndTheirReferences) {
  HubConfig config = build_hub_config(default_hub_options());
  const std::string gateway = config.gateway.host;
  const std::string redis = config.local_redis.host;
  const std::string minio = config.minio.host;
  // The pin below was taken for redis:8.10.1, so changing the image makes it stale: it gives no
  // reference, and redis has to be pinned again. The db image carries its own digest and needs no
  // pin.
  config.local_redis.image = "redis:8.10.2";
  config.db.image = "postgres:17@sha256:given";
  const PinMap pins = {
      {gateway, Pin{config.gateway.image, "sha256:gw"}},
      {redis, Pin{"redis:8.10.1", "sha256:old"}},
      {minio, Pin{config.minio.image, std::nullopt}},
  };
  const auto references = container_image_map(config, pins);
  EXPECT_EQ(references, (std::map<std::string, std::string>{{gateway, config.gateway.image + "@sha256:gw"}}));

  std::vector<std::string> to_pin;
  for (const auto& c : container_images_to_pin(config, pins)) to_pin.push_back(c.host);
  EXPECT_NE(std::find(to_pin.begin(), to_pin.end(), redis), to_pin.end());
  EXPECT_NE(std::find(to_pin.begin(), to_pin.end(), minio), to_pin.end());
  EXPECT_EQ(std::find(to_pin.begin(), to_pin.end(), gateway), to_pin.end());
  EXPECT_EQ(std::find(to_pin.begin(), to_pin.end(), "db"), to_pin.end());
  EXPECT_EQ(to_pin.size() + 2, hub_container_images(config).size());

  const auto& tarrow = hub_service_by_name(config, "tarrow");
  const auto pinned = std::map<std::string, std::string>{{tarrow.host, "t@sha256:1"}};
  EXPECT_EQ(service_image_with_pin(config, pinned, "tarrow"), (ServiceImage{tarrow.host, "tarrow", "t@sha256:1"}));
  EXPECT_EQ(service_image_with_pin(config, {}, "tarrow"), (ServiceImage{tarrow.host, "tarrow", *tarrow.image}));
  // A service without an image is a normal answer of nothing; an unknown service name is a
  // caller's mistake and throws.
  hub_service_by_name_mut(config, "tarrow").image.reset();
  EXPECT_EQ(service_image_with_pin(config, {}, "tarrow"), std::nullopt);
  EXPECT_THROW(service_image_with_pin(config, {}, "no_such_service"), std::logic_error);
}

TEST(ImagePins, ComposeTextRewriting) {
  const std::map<std::string, std::string> map = {{"caddy:2.11.4", "caddy:2.11.4@sha256:aa"},
                                                  {"redis:8", "redis:8@sha256:bb"}};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A replaced value is written bare after one space, without its quotes or trailing blanks, while
  // indentation and line endings stay. The key has to be the first thing on its line and touch its
  // colon, so "image :" and "# image:" are passed over.
  const Case cases[] = {
      {"double-quoted, indented, LF", "services:\n  gw:\n    image: \"caddy:2.11.4\"\n    ports: []\n",
       "services:\n  gw:\n    image: caddy:2.11.4@sha256:aa\n    ports: []\n"},
      {"CRLF endings kept", "services:\r\n  gw:\r\n    image: 'caddy:2.11.4'  \r\n  db:\r\n    image: redis:8\r\n",
       "services:\r\n  gw:\r\n    image: caddy:2.11.4@sha256:aa\r\n  db:\r\n    image: redis:8@sha256:bb\r\n"},
      {"last line without an ending", "  image: redis:8", "  image: redis:8@sha256:bb"},
      {"a blank before the colon", "    image : caddy:2.11.4\n", "    image : caddy:2.11.4\n"},
      {"an image the map lacks", "    image: caddy:2.11.5\n", "    image: caddy:2.11.5\n"},
      {"tab indentation", "\timage:redis:8\n", "\timage: redis:8@sha256:bb\n"},
      {"other lines", "x: image: redis:8\n# image: redis:8\n", "x: image: redis:8\n# image: redis:8\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_compose_images(c.text, map), c.expected) << c.name;
}

class PinsLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-pins-XXXXXX").string();
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

TEST_F(PinsLockTest, MergeInsertsAndReplacesPinsAndAnEmptyMapTouchesNothing) {
  ASSERT_TRUE(merge_pins_into_lock(folder_, {}));
  EXPECT_FALSE(fs::exists(folder_ / "hub_lock.json"));

  Lock lock = read_lock(folder_);
  // Merging works by container name: a is not in the merged map and stays, b is replaced whole,
  // image and digest, and c is stored although it has no digest. The frozen entry shows that this
  // other part of the lock survives the rewrite.
  lock.pins = {{"a", Pin{"a:1", "sha256:1"}}, {"b", Pin{"b:1", "sha256:1"}}};
  lock.frozen["a"] = Frozen{4};
  ASSERT_TRUE(write_lock(folder_, lock));
  ASSERT_TRUE(merge_pins_into_lock(folder_, {{"b", Pin{"b:2", "sha256:2"}}, {"c", Pin{"c:1", std::nullopt}}}));
  Lock after = read_lock(folder_);
  EXPECT_EQ(after.pins, (PinMap{{"a", Pin{"a:1", "sha256:1"}},
                                {"b", Pin{"b:2", "sha256:2"}},
                                {"c", Pin{"c:1", std::nullopt}}}));
  EXPECT_EQ(after.frozen, lock.frozen);
}

}  // namespace
}  // namespace zimbrel::core
