#include "core/update/releases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/update/registry_standin.hpp"

namespace zimbrel::core {
namespace {

using ::testing::HasSubstr;
using zimbrel::testing::FakeEngine;
using zimbrel::testing::StandInRegistry;

using Outcome = std::expected<std::optional<std::string>, std::string>;

// Nothing answers on this port: a request to it fails at once.
const std::string unreachable = "127.0.0.1:1";

class NewestReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = registry_.server();
    s.Get("/v2/team/app/tags/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"tags":["2","3","+5","4","latest","12.1"]})", "application/json");
    });
    s.Get("/v2/team/old/tags/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"tags":["1","2","3"]})", "application/json");
    });
    s.Get("/v2/team/slow/tags/list", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      res.set_content(R"({"tags":["9"]})", "application/json");
    });
    s.Get("/v2/team/down/tags/list", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    registry_.start();
  }
  std::string ref(const std::string& path) const { return registry_.host() + "/" + path; }
  NewestRelease ask(const std::string& image) {
    return newest_release_of_image({"svc", image}, StandInRegistry::options());
  }
  StandInRegistry registry_;
};

TEST_F(NewestReleaseTest, OnlyNumericTagsAreAskedAbout) {
  for (const std::string path : {"team/app:8.10.1", "team/app:latest", "team/app", "team/app:", "team/app:v3",
                                 "team/app:3.1"}) {
    const auto answer = ask(ref(path));
    EXPECT_EQ(answer.outcome, Outcome(std::nullopt)) << path;
  }
  EXPECT_TRUE(registry_.seen().empty());
}

TEST_F(NewestReleaseTest, AGreaterNumericTagGivesTheNewerReference) {
  struct Case {
    std::string image;
    Outcome want;
  };
  const Case cases[] = {
      {ref("team/app:3"), ref("team/app:+5")},
      {ref("team/app:3@sha256:abcd"), ref("team/app:+5")},
      {ref("team/app:5"), std::nullopt},
      {ref("team/old:3"), std::nullopt},
      {ref("team/down:3"), std::unexpected("registry answered 500 Internal Server Error")},
  };
  for (const auto& c : cases) {
    const auto answer = ask(c.image);
    EXPECT_EQ(answer.name, "svc");
    EXPECT_EQ(answer.image, c.image);
    EXPECT_EQ(answer.outcome, c.want) << c.image;
  }
}

TEST_F(NewestReleaseTest, AnswersKeepTheOrderOfThePairs) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"slow", ref("team/slow:1")},
      {"a", ref("team/app:3")},
      {"b", ref("team/app:3")},
      {"plain", "redis:8.10.1"},
      {"down", ref("team/down:1")},
  };
  const auto answers = query_newest_releases(pairs, StandInRegistry::options());
  ASSERT_EQ(answers.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(answers[i].name, pairs[i].first);
    EXPECT_EQ(answers[i].image, pairs[i].second);
  }
  EXPECT_EQ(answers[0].outcome, Outcome(ref("team/slow:9")));
  EXPECT_EQ(answers[1].outcome, Outcome(ref("team/app:+5")));
  EXPECT_EQ(answers[2].outcome, Outcome(ref("team/app:+5")));
  EXPECT_EQ(answers[3].outcome, Outcome(std::nullopt));
  EXPECT_FALSE(answers[4].outcome.has_value());
}

class DigestCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.server().Get("/v2/team/app/manifests/3", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Docker-Content-Digest", "sha256:remote");
    });
    registry_.start();
  }
  UpdateCheckRow check(const std::string& image, bool present, std::vector<std::string> digests) {
    ImageIdentity identity;
    identity.name = "web";
    identity.image = image;
    identity.inspected = present;
    identity.repo_digests = std::move(digests);
    return check_image_digest(identity, StandInRegistry::options());
  }
  StandInRegistry registry_;
};

TEST_F(DigestCheckTest, ComparesTheRegistrysDigestWithTheLocalOnes) {
  const std::string image = registry_.host() + "/team/app:3";
  struct Case {
    std::string name;
    std::string image;
    bool present;
    std::vector<std::string> digests;
    ImageState state;
    std::optional<std::string> remote;
    std::optional<std::string> error;
  };
  const std::string down = unreachable + "/team/app:3";
  const Case cases[] = {
      {"the same build", image, true, {"other/app@sha256:x", "team/app@sha256:remote"}, ImageState::current,
       "sha256:remote", std::nullopt},
      {"another build", image, true, {"team/app@sha256:old"}, ImageState::newer, "sha256:remote", std::nullopt},
      {"built here", image, true, {}, ImageState::unknown, "sha256:remote", "local image carries no registry digest"},
      {"not pulled", down, false, {"team/app@sha256:remote"}, ImageState::missing, std::nullopt, std::nullopt},
      {"pinned, same", down + "@sha256:pin", true, {"a@sha256:x", "b@sha256:pin"}, ImageState::current, "sha256:pin",
       std::nullopt},
      {"pinned, other", down + "@sha256:pin", true, {"b@sha256:pinned"}, ImageState::newer, "sha256:pin",
       std::nullopt},
      {"pinned, built here", down + "@sha256:pin", true, {}, ImageState::newer, "sha256:pin", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = check(c.image, c.present, c.digests);
    EXPECT_EQ(row.service, "web") << c.name;
    EXPECT_EQ(row.image, c.image) << c.name;
    EXPECT_EQ(row.state, c.state) << c.name;
    EXPECT_EQ(row.remote_digest, c.remote) << c.name;
    EXPECT_EQ(row.error, c.error) << c.name;
    EXPECT_EQ(row.major, std::nullopt) << c.name;
  }
  // Only the three unpinned, present images were asked about.
  EXPECT_EQ(registry_.seen().size(), 3U);
}

TEST_F(DigestCheckTest, ARegistryThatDoesNotAnswerLeavesTheStateUnknown) {
  for (const auto& digests : {std::vector<std::string>{}, std::vector<std::string>{"team/app@sha256:remote"}}) {
    const auto row = check(unreachable + "/team/app:3", true, digests);
    EXPECT_EQ(row.state, ImageState::unknown);
    EXPECT_EQ(row.remote_digest, std::nullopt);
    ASSERT_TRUE(row.error.has_value());
    EXPECT_NE(*row.error, "local image carries no registry digest");
    EXPECT_FALSE(row.error->empty());
  }
  const auto row = check(registry_.host() + "/team/none:3", true, {"team/none@sha256:x"});
  EXPECT_EQ(row.state, ImageState::unknown);
  EXPECT_EQ(row.error, "registry answered 404 Not Found");
}

TEST(NoteChangedDigest, OnlyACurrentRowPinnedToAnotherBuildOfTheSameImageChanges) {
  const std::map<std::string, records::Pin> pins = {
      {"web", {"team/app:3", "sha256:pinned"}},
      {"same", {"team/app:3", "sha256:remote"}},
      {"nodigest", {"team/app:3", std::nullopt}},
      {"other", {"team/app:4", "sha256:pinned"}},
  };
  struct Case {
    std::string service;
    ImageState state;
    std::optional<std::string> remote;
    ImageState want;
  };
  const Case cases[] = {
      {"web", ImageState::current, "sha256:remote", ImageState::newer},
      {"web", ImageState::current, std::nullopt, ImageState::current},
      {"web", ImageState::newer, "sha256:remote", ImageState::newer},
      {"web", ImageState::missing, "sha256:remote", ImageState::missing},
      {"web", ImageState::unknown, "sha256:remote", ImageState::unknown},
      {"same", ImageState::current, "sha256:remote", ImageState::current},
      {"nodigest", ImageState::current, "sha256:remote", ImageState::current},
      {"other", ImageState::current, "sha256:remote", ImageState::current},
      {"unpinned", ImageState::current, "sha256:remote", ImageState::current},
  };
  for (const auto& c : cases) {
    UpdateCheckRow row{c.service, "team/app:3", c.state, c.remote, std::nullopt, std::nullopt};
    const UpdateCheckRow before = row;
    note_changed_digest(row, pins);
    EXPECT_EQ(row.state, c.want) << c.service << " " << image_state_text(c.state);
    EXPECT_EQ(row.remote_digest, before.remote_digest);
  }
}

TEST(RunningVersionLabel, ReadsTheLabelOfTheServicesContainerImage) {
  const auto folder = std::filesystem::temp_directory_path();
  {
    FakeEngine fake;
    fake.answer("compose-ps", "\n");
    EXPECT_EQ(running_version_label(folder, "web"), std::nullopt);
    ASSERT_EQ(fake.calls().size(), 1U);
  }
  {
    FakeEngine fake;
    fake.answer("compose-ps", "  c0ffee  \nbeef\n");
    fake.answer("inspect", "sha256:img\n");
    fake.answer("image-inspect-sha256_img",
                R"([{"Id":"sha256:img","Config":{"Labels":{"org.opencontainers.image.version":"8.2.1"}}}])");
    EXPECT_EQ(running_version_label(folder, "web"), "8.2.1");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "ps", "--all", "-q", "web"}));
    EXPECT_EQ(std::filesystem::path(calls[0].cwd), std::filesystem::canonical(folder));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"inspect", "--format", "{{.Image}}", "c0ffee"}));
  }
  {
    FakeEngine fake;
    fake.answer("compose-ps", "c0ffee\n");
    fake.answer("inspect", "sha256:img\n");
    fake.answer("image-inspect-sha256_img", R"([{"Id":"sha256:img","Config":{"Labels":null}}])");
    EXPECT_EQ(running_version_label(folder, "web"), std::nullopt);
  }
}

}  // namespace
}  // namespace zimbrel::core
