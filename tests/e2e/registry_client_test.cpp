// The registry client and the release checks against the real local registry, which is seeded with
// the test images in two releases and trusted through the system's certificate store.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/docker.hpp"
#include "core/update/registry_client.hpp"
#include "core/update/releases.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

using ::testing::IsSupersetOf;
using Outcome = std::expected<std::optional<std::string>, std::string>;

// A superset is enough because the registry may hold further tags. The second half pins the exact
// text of the error, which the release query below must pass on unchanged.
TEST(RegClientTags, ListsTheSeededReleases) {
  const std::string registry = registry_address();
  auto tags = core::fetch_repository_tags(registry + "/yormund/tarrow:7");
  ASSERT_TRUE(tags.has_value()) << tags.error();
  EXPECT_THAT(*tags, IsSupersetOf({"7", "7-ricker", "8", "8-ricker"}));

  auto none = core::fetch_repository_tags(registry + "/yormund/not-there-at-all:1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "registry answered 404 Not Found");
}

TEST(RegClientReleases, FindsTheNewerMajorOfEachImage) {
  const std::string registry = registry_address();
  // Five situations in one query: a newer major exists (7 to 8), the image is already at the
  // newest, a tag pinned by digest is behind (4 to 5, and the answer drops the digest), there is
  // nothing newer to offer, and the repository does not exist. The last must give an error in its
  // own row without spoiling the others.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"tarrow", registry + "/yormund/tarrow:7"},
      {"pimsel", registry + "/yormund/pimsel:8"},
      {"wendle", registry + "/yormund/wendle:4@sha256:" + std::string(64, '0')},
      {"redis", registry + "/library/redis:8.10.1"},
      {"gone", registry + "/yormund/not-there-at-all:1"},
  };
  const auto answers = core::query_newest_releases(pairs);
  // The answers are read by index below in the order of the pairs, so a short list has to stop the
  // test first.
  ASSERT_EQ(answers.size(), pairs.size());
  EXPECT_EQ(answers[0].outcome, Outcome(registry + "/yormund/tarrow:8"));
  EXPECT_EQ(answers[1].outcome, Outcome(std::nullopt));
  EXPECT_EQ(answers[2].outcome, Outcome(registry + "/yormund/wendle:5"));
  EXPECT_EQ(answers[3].outcome, Outcome(std::nullopt));
  EXPECT_EQ(answers[4].outcome, Outcome(std::unexpected("registry answered 404 Not Found")));
}

class RegClientDigests : public testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << "the engine does not answer: " << *problem;
    // The process id in the name keeps two test runs that share a registry from moving each
    // other's tag.
    image_ = registry_address() + "/ze2eregclient" + std::to_string(::getpid()) + "/app:1";
    push("yormund/pimsel:7");
    // Removing the local tag and pulling it back puts the image in the state of one that came from
    // the registry, with the digest it was served under.
    ASSERT_TRUE(docker({"rmi", image_}).ok());
    auto pull = docker({"pull", image_});
    ASSERT_TRUE(pull.ok()) << pull.describe();
  }
  // The result is ignored, because a setup that failed early may have left no image to remove.
  void TearDown() override { docker({"rmi", image_}); }

  void push(const std::string& source) {
    ASSERT_TRUE(docker({"tag", source, image_}).ok());
    auto pushed = docker({"push", image_});
    ASSERT_TRUE(pushed.ok()) << pushed.describe();
  }
  // The inspection takes a list of service and image pairs; here it is given one and its single
  // answer is returned.
  core::ImageIdentity identity() {
    const std::vector<std::pair<std::string, std::string>> pair = {{"web", image_}};
    return core::inspect_image(pair).at(0);
  }
  std::string image_;
};

TEST_F(RegClientDigests, APulledImageIsCurrentUntilTheTagMoves) {
  // Taken once and kept. push() also moves the local tag, so inspecting again after the second
  // push would describe the new image and not the one pulled before.
  const auto pulled = identity();
  ASSERT_TRUE(pulled.inspected);
  ASSERT_FALSE(pulled.repo_digests.empty());
  auto digest = core::fetch_manifest_digest(image_);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_THAT(*digest, testing::StartsWith("sha256:"));

  const auto row = core::check_image_digest(pulled, core::registry_http_options());
  EXPECT_EQ(row.service, "web");
  EXPECT_EQ(row.state, core::ImageState::current) << row.error.value_or("");
  // The digest is fetched twice, directly and through the check, and both ways must agree.
  EXPECT_EQ(row.remote_digest, digest.value());

  // Pinned to another build of the same tag, the hub is behind although the image is current.
  auto pinned_row = row;
  // A digest of 64 ones differs from the one the registry reported, so the pin cannot match. The
  // change is made on a copy, and `row` keeps its own result.
  core::note_changed_digest(pinned_row, {{"web", records::Pin{image_, "sha256:" + std::string(64, '1')}}});
  EXPECT_EQ(pinned_row.state, core::ImageState::newer);

  // Another image goes up under the tag; the image pulled before is now behind it.
  push("yormund/pimsel:8");
  // Uses the identity saved before the push, whose digests no longer include the one the tag now
  // points to.
  const auto moved = core::check_image_digest(pulled, core::registry_http_options());
  EXPECT_EQ(moved.state, core::ImageState::newer);
  ASSERT_TRUE(moved.remote_digest.has_value());
  EXPECT_NE(*moved.remote_digest, *digest);
}

}  // namespace
}  // namespace zimbrel::e2e
