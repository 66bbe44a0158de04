// Stand-in service images describe themselves through the real engine.
#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/contracts/describe.hpp"
#include "core/engine/engine.hpp"
#include "e2e/harness.hpp"
#include "platform/random.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::e2e {
namespace {

// The system source, keeping what it gave so that the run names can be told afterwards (other
// tests on this engine make describe containers of their own).
class RecordingRandom final : public platform::RandomSource {
 public:
  void fill(std::span<std::uint8_t> bytes) override {
    platform::system_random().fill(bytes);
    std::lock_guard lock(mutex_);
    fills_.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<std::string> run_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& bytes : fills_) {
      zimbrel::testing::RepeatingRandom again(bytes);
      names.push_back(core::describe_run_name(again));
    }
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> fills_;
};

// The containers still there under these names, after giving the engine's own removal of
// `--rm` containers up to ten seconds to finish.
std::vector<std::string> left_containers(const std::vector<std::string>& names) {
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 40; ++attempt) {
    left.clear();
    for (const auto& name : names) {
      if (!docker({"ps", "--all", "--quiet", "--filter", "name=" + name}).out.empty()) left.push_back(name);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  return left;
}

class ProbesDescribe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* image : {"yormund/pimsel:8", "yormund/pimsel:7"}) {
      const auto inspect = docker({"image", "inspect", image});
      ASSERT_TRUE(inspect.ok()) << image << " is missing: build the test images with scripts/images. "
                                << inspect.describe();
    }
    context_ = core::default_describe_context();
    context_.random = &random_;
  }
  RecordingRandom random_;
  core::DescribeContext context_;
};

TEST_F(ProbesDescribe, ImagesDescribeThemselvesAtOnceInInputOrder) {
  // An image no registry can give: the engine fails to pull it.
  const std::vector<std::string> images = {"yormund/pimsel:8", "localhost:1/yormund/absent:1", "yormund/pimsel:7"};
  const auto results = core::describe_images(images, {}, context_);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].has_value() && results[0]->has_value());
  ASSERT_TRUE(results[2].has_value() && results[2]->has_value());
  // A failed fetch is no answer of the image's: a failure, not "no description".
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().message().rfind("docker could not run `localhost:1/yormund/absent:1`: ", 0), 0u)
      << results[1].error().message();

  const records::Description& eight = **results[0];
  EXPECT_EQ(eight.contract, 2u);
  EXPECT_EQ(eight.name, "pimsel");
  EXPECT_EQ(eight.identifier, "live.yormund.pimsel");
  EXPECT_EQ(eight.summary, "pimsel stand-in, release 8");
  EXPECT_EQ(eight.prepare, "migrate");
  EXPECT_EQ(eight.render, std::vector<std::string>{"render"});
  ASSERT_TRUE(eight.jobs.contains("migrate"));
  EXPECT_EQ(eight.jobs.at("migrate").command, std::vector<std::string>{"migrate"});
  EXPECT_EQ((*results[2])->summary, "pimsel stand-in, release 7");

  // --rm took every describe container away.
  const auto names = random_.run_names();
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(left_containers(names), std::vector<std::string>{});
}

TEST_F(ProbesDescribe, AnImagesIdentityIsTheIdTheEngineHolds) {
  const auto inspect = docker({"image", "inspect", "yormund/pimsel:8"});
  ASSERT_TRUE(inspect.ok()) << inspect.describe();
  const auto document = nlohmann::json::parse(inspect.out);
  const std::string id = document.at(0).at("Id").get<std::string>();

  EXPECT_EQ(core::image_identity("yormund/pimsel:8"), id);
  EXPECT_NE(core::image_identity("yormund/pimsel:7"), id);
  EXPECT_EQ(core::image_identity("yormund/never-built-here:1"), std::nullopt);
}

TEST_F(ProbesDescribe, AnImageThatDoesNotStopInTimeIsRemoved) {
  // Run with no command, the plugin engine stand-in serves for good instead of describing itself.
  const auto inspect = docker({"image", "inspect", "yormund/deployer:next"});
  ASSERT_TRUE(inspect.ok()) << inspect.describe();
  context_.time_limit = std::chrono::seconds(3);
  const auto run = core::run_image_describe("yormund/deployer:next", context_);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "`yormund/deployer:next` did not finish within 3s, so it was stopped");
  const auto names = random_.run_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(left_containers(names), std::vector<std::string>{});
}

}  // namespace
}  // namespace zimbrel::e2e
