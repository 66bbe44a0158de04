// Image pins against the real engine: images pushed to and pulled from the local registry carry
// repository digests; an image only tagged on this machine carries none.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/generate/compose_file.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/pins.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The engine ends what it prints with a line break, which would otherwise become part of the
// digest. Only the end is cut, and text made of nothing but these characters becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Two names for one image: `pushed_` has been through the registry, `local_` was only tagged here.
// A fatal failure in SetUp keeps the test body from running, so the tests can rely on `digest_`
// being set.
class RegistryPins : public testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << "the engine does not answer: " << *problem;
    // The process id keeps the repositories of separate runs apart.
    const std::string base = registry_address() + "/ze2epins" + std::to_string(::getpid());
    pushed_ = base + "/gateway:2";
    local_ = base + "/local-only:1";
    ASSERT_TRUE(docker({"tag", "yormund/deployer:next", pushed_}).ok());
    auto push = docker({"push", pushed_});
    ASSERT_TRUE(push.ok()) << push.describe();
    // This only takes the name away, since the source tag still holds the image. The pull then has
    // to bring the name back from the registry.
    ASSERT_TRUE(docker({"rmi", pushed_}).ok());
    auto pull = docker({"pull", pushed_});
    ASSERT_TRUE(pull.ok()) << pull.describe();
    ASSERT_TRUE(docker({"tag", "yormund/deployer:next", local_}).ok());
    auto digest = docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", pushed_});
    ASSERT_TRUE(digest.ok()) << digest.describe();
    const std::string entry = trimmed(digest.out);
    ASSERT_THAT(entry, HasSubstr("@sha256:"));
    // From "host/gateway@sha256:ab12" this keeps "sha256:ab12", the form a pin stores.
    digest_ = entry.substr(entry.rfind('@') + 1);
  }
  // Runs even when SetUp stopped early, so a name may not exist, and the results are ignored. The
  // source tag stays for other tests.
  void TearDown() override {
    docker({"rmi", pushed_});
    docker({"rmi", local_});
  }
  Sandbox sandbox_;
  std::string pushed_;
  std::string local_;
  std::string digest_;
};

TEST_F(RegistryPins, PinsOnlyImagesWithARepositoryDigestOfTheirOwnRepository) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"gateway", pushed_}, {"local", local_}, {"absent", registry_address() + "/ze2epins-none/x:1"}};
  // `local` shares its image with `pushed_`, so a digest found on that image must not be taken for
  // another repository. `absent` was never pulled and is left out without failing the call.
  const auto pins = core::pin_images(pairs);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.at("gateway"), (core::Pin{pushed_, digest_}));
}

TEST_F(RegistryPins, PinnedReferencesInTheComposeFileNameTheSameBuild) {
  const fs::path folder = sandbox_.make_folder("pins");
  auto config = core::build_hub_config(core::default_hub_options());
  config.gateway.image = pushed_;
  const std::string gateway = config.gateway.host;

  // First run: nothing is pinned, the gateway is offered for pinning and gets its digest.
  auto offered = core::container_images_to_pin(config, {});
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : offered) pairs.emplace_back(c.host, c.image);
  auto pins = core::pin_images(pairs);
  ASSERT_TRUE(pins.contains(gateway));
  ASSERT_TRUE(core::merge_pins_into_lock(folder, pins));
  EXPECT_EQ(core::read_lock(folder).pins.at(gateway).digest, digest_);
  // Only a smaller list is asked for, because images that got no digest may still be offered.
  EXPECT_TRUE(core::container_images_to_pin(config, core::read_lock(folder).pins).size() < offered.size());

  const std::string compose = "services:\r\n  " + gateway + ":\r\n    image: \"" + pushed_ + "\"\r\n";
  // The tag stays in front of the digest, the quotes go, and the CRLF line ends are kept.
  const std::string pinned_text = core::pin_compose_images(compose, core::pinned_references_by_image(pins));
  const std::string reference = pushed_ + "@" + digest_;
  EXPECT_EQ(pinned_text, "services:\r\n  " + gateway + ":\r\n    image: " + reference + "\r\n");
  // The unpinned text must be on disk first, because the write below keeps what it replaces as the
  // backup.
  Sandbox::write_file(folder / "docker-compose.yaml", compose);
  ASSERT_TRUE(core::write_compose_text(folder, pinned_text));
  EXPECT_EQ(core::read_compose_backup(folder).value(), compose);

  // The engine reads the rewritten file and finds the pinned build by its reference.
  auto images = sandbox_.compose(folder, {"config", "--images"});
  ASSERT_TRUE(images.ok()) << images.describe();
  EXPECT_THAT(images.out, HasSubstr(reference));
  auto by_reference = docker({"image", "inspect", "--format", "{{.Id}}", reference});
  auto by_tag = docker({"image", "inspect", "--format", "{{.Id}}", pushed_});
  ASSERT_TRUE(by_reference.ok()) << by_reference.describe();
  EXPECT_EQ(by_reference.out, by_tag.out);

  // The history takes the engine's digest, and a second refresh of the same images adds nothing.
  ASSERT_TRUE(core::refresh_hub_lock(folder, config, "updated", 1000).value());
  EXPECT_EQ(core::read_lock(folder).history.back().services.at(gateway), (core::Pin{pushed_, digest_}));
  EXPECT_FALSE(core::refresh_hub_lock(folder, config, "updated", 1001).value());
  // Only the last argument differed between the two refreshes, which is not enough for a new
  // entry. One entry in all also shows that merging the pins earlier added none.
  EXPECT_EQ(core::read_lock(folder).history.size(), 1u);
}

}  // namespace
}  // namespace zimbrel::e2e
