/*
 * Checks how newer releases, changed registry builds and running versions are found. The registry
 * tests ask a TLS server on loopback and use its recorded requests to show when no question was
 * sent. The label and project tests run a scripted engine and count its calls, because the number
 * of engine runs is part of what they fix. NoteChangedDigest needs neither, since it works on a
 * row and a map of pins.
 */
#include "core/update/releases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "unit/core/engine/compose_options.hpp"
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
      // +5 is the greatest whole number here and must come back as spelled; 12.1 is greater as a
      // number, but its dot keeps it out.
      res.set_content(R"({"tags":["2","3","+5","4","latest","12.1"]})", "application/json");
    });
    s.Get("/v2/team/old/tags/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"tags":["1","2","3"]})", "application/json");
    });
    s.Get("/v2/team/slow/tags/list", [](const httplib::Request&, httplib::Response& res) {
      // The delay makes the first pair of the order test finish last if the queries run side by
      // side, so answers placed by completion would fail there.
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

// The reference alone settles these cases: dots, letters, an empty tag or no tag give nullopt, and
// no request reaches the registry.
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
  // With 3 the answer is +5, and a digest after the tag is neither compared nor carried into the
  // answer. 5 equals +5, so nothing is newer, and 3 is already the greatest tag of team/old. A
  // failed request must give an error, since nullopt would read as up to date.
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

// a and b ask about the same image and each must get its own answer; the failure of down must stay
// in its own slot.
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
    // httplib answers HEAD from Get routes as well, so this serves either method; the digest
    // travels in the header alone.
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

// A digest pinned in the reference takes the place of the registry's, so pinned rows are settled
// without a request. Only the part after the @ counts in a local digest, and one match among
// several is enough. With no local digests an unpinned image is unknown and has an error, but a
// pinned one is newer and has none.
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
  // Cases that must not ask the registry name the dead port, where a request would leave an error
  // in the row.
  const std::string down = unreachable + "/team/app:3";
  // The local sha256:pinned begins with the wanted sha256:pin, so a comparison by prefix would
  // give current instead of newer.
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
    // The failed request is what gets reported, even in the round where the local image has no
    // digests either.
    EXPECT_NE(*row.error, "local image carries no registry digest");
    EXPECT_FALSE(row.error->empty());
  }
  const auto row = check(registry_.host() + "/team/none:3", true, {"team/none@sha256:x"});
  EXPECT_EQ(row.state, ImageState::unknown);
  EXPECT_EQ(row.error, "registry answered 404 Not Found");
}

// A row turns from current to newer when the service has a pin, the pin names the row's image and
// has a digest, and the row's remote digest is known and differs from it. Rows in another state
// stay as they are.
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

// The label is reached in three runs: compose ps gives container ids, inspect gives the
// container's image id, and image inspect gives that image's labels.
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
    // Two containers with stray blanks: the first id is used, trimmed to c0ffee, and beef is
    // ignored.
    fake.answer("compose-ps", "  c0ffee  \nbeef\n");
    fake.answer("inspect", "sha256:img\n");
    fake.answer("image-inspect-sha256_img",
                R"([{"Id":"sha256:img","Config":{"Labels":{"org.opencontainers.image.version":"8.2.1"}}}])");
    EXPECT_EQ(running_version_label(folder, "web"), "8.2.1");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(zimbrel::testing::without_compose_options(calls[0].args), (std::vector<std::string>{"compose", "ps", "--all", "-q", "web"}));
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

// A project of five containers: web twice, db, cache (whose image carries no version) and one of a
// service that the compose file no longer declares. The engine answers each query as it would, and
// fails joint runs on demand.
class ProjectContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder_.path / "docker-compose.yaml") << "services:\n  web: {}\n  db: {}\n  cache: {}\n  mail: {}\n";
    // The first pattern is the joint listing, the others are one service's own query. The listing
    // includes a carriage return and a line without a bar, which the reader has to cope with. A
    // query for gone fails, though its container c4 is listed.
    fake_.script("compose-ps", R"(case "$*" in
  *"{{.Service}}|{{.ID}}"*) [ -e "$dir/listing-fails" ] && exit 1
    printf 'web|c1\ndb|c2\r\nweb|c3\ngone|c4\ncache|c5\nnot a row\n' ;;
  *" -q web") printf 'c1\nc3\n' ;;
  *" -q db") printf 'c2\n' ;;
  *" -q cache") printf 'c5\n' ;;
  *" -q mail") ;;
  *) echo 'no such service' >&2; exit 1 ;;
esac)");
    // shift 3 drops inspect, --format and the template, leaving the container ids. The marker
    // fails runs with several ids only, so asking one by one still works. c1 and c4 share an
    // image.
    fake_.script("inspect", R"(shift 3
[ $# -gt 1 ] && [ -e "$dir/joint-inspect-fails" ] && exit 1
for id in "$@"; do case $id in
  c1|c4) echo sha256:a ;; c2) echo sha256:b ;; c3) echo sha256:c ;; c5) echo sha256:d ;; *) exit 1 ;;
esac; done)");
    const std::string images = R"(shift 2
[ $# -gt 1 ] && [ -e "$dir/joint-image-fails" ] && { echo "Error: No such image: gone" >&2; exit 1; }
printf '['; sep=
for ref in "$@"; do
  case $ref in
    sha256:a) doc='{"Id":"sha256:a","Config":{"Labels":{"org.opencontainers.image.version":"1.0"}}}' ;;
    sha256:b) doc='{"Id":"sha256:b","Config":{"Labels":{"org.opencontainers.image.version":"2.0"}}}' ;;
    sha256:c) doc='{"Id":"sha256:c","Config":{"Labels":{"org.opencontainers.image.version":"3.0"}}}' ;;
    sha256:d) doc='{"Id":"sha256:d","Config":{"Labels":null}}' ;;
    *) echo ']'; exit 1 ;;
  esac
  printf '%s%s' "$sep" "$doc"; sep=,
done
echo ']')";
    for (const char* key : {"image-inspect-sha256_a", "image-inspect-sha256_b", "image-inspect-sha256_c",
                            "image-inspect-sha256_d"})
      fake_.script(key, images);
  }
  void fail(const char* what) const { std::ofstream(fake_.dir() / what) << ""; }

  testing::ScratchFolder folder_;
  FakeEngine fake_;
};

TEST_F(ProjectContainersTest, OneReadingAnswersEveryServiceAsItsOwnQueriesWould) {
  const std::vector<std::string> services{"web", "db", "cache", "gone", "mail", "absent"};
  // What each service's own three queries answer, the reference for every reading below.
  std::map<std::string, std::optional<std::string>> own;
  // gone gets nullopt here because its own query fails, so the joint reading must not report 1.0
  // for it from the listed c4.
  for (const auto& service : services) own[service] = running_version_label(folder_.path, service);
  EXPECT_EQ(own["web"], "1.0");
  EXPECT_EQ(own["db"], "2.0");
  EXPECT_EQ(own["cache"], std::nullopt);
  EXPECT_EQ(own["gone"], std::nullopt);

  struct Case {
    const char* name;
    std::vector<const char*> failing;
    std::size_t runs;  // listing, container inspection(s), image inspection(s)
  };
  // The failed joint run counts too. After it come five container runs, 8 in all, or four image
  // runs, 7 in all, because c1 and c4 share one image.
  const Case cases[] = {
      {"every joint run answers", {}, 3},
      {"the containers one by one", {"joint-inspect-fails"}, 1 + 1 + 5 + 1},
      {"the images one by one", {"joint-image-fails"}, 1 + 1 + 1 + 4},
  };
  for (const auto& c : cases) {
    for (const char* what : {"joint-inspect-fails", "joint-image-fails"}) std::filesystem::remove(fake_.dir() / what);
    for (const char* what : c.failing) fail(what);
    // The log still holds the reference queries and earlier cases, so it is removed to count this
    // reading alone.
    std::filesystem::remove(fake_.dir() / "calls");
    const ProjectContainers project = ProjectContainers::read(folder_.path);
    for (const auto& service : services) EXPECT_EQ(project.version_label(service), own[service]) << c.name << " " << service;
    // For web, builds() gives the image of c3, the last row, while the version comes from c1, the
    // first. gone keeps its build although it has no version.
    EXPECT_EQ(project.builds(), (std::map<std::string, std::string>{
                                    {"web", "sha256:c"}, {"db", "sha256:b"}, {"gone", "sha256:a"}, {"cache", "sha256:d"}}))
        << c.name;
    // Counted after the version_label calls, so the number also shows that those start no further
    // run, not even for absent.
    const auto calls = fake_.calls();
    EXPECT_EQ(calls.size(), c.runs) << c.name;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(zimbrel::testing::without_compose_options(calls[0].args), (std::vector<std::string>{"compose", "ps", "--all", "--format", "{{.Service}}|{{.ID}}"}));
    EXPECT_EQ(std::filesystem::path(calls[0].cwd), folder_.path);
  }
}

// A failed listing is given up after one run, and version_label then asks for the service itself.
// builds() has no such way back and stays empty.
TEST_F(ProjectContainersTest, AFailedListingLeavesEachServiceToItsOwnQueries) {
  fail("listing-fails");
  const ProjectContainers project = ProjectContainers::read(folder_.path);
  EXPECT_EQ(fake_.calls().size(), 1U);
  EXPECT_EQ(project.version_label("web"), "1.0");
  EXPECT_EQ(project.version_label("mail"), std::nullopt);
  EXPECT_TRUE(project.builds().empty());
}

// An empty listing that succeeds is an answer, unlike a failed one: version_label may not ask
// again, so the count stays at one.
TEST_F(ProjectContainersTest, AProjectWithoutContainersIsOneRun) {
  fake_.script("compose-ps", "exit 0");
  const ProjectContainers project = ProjectContainers::read(folder_.path);
  EXPECT_EQ(project.version_label("web"), std::nullopt);
  EXPECT_TRUE(project.builds().empty());
  EXPECT_EQ(fake_.calls().size(), 1U);
}

}  // namespace
}  // namespace zimbrel::core
