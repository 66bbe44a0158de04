/*
 * Exercises the removal of what a hub left in the container engine, and the check that tells which
 * objects under a compose project name belong to someone else. Each test fills a FakeEngine with
 * labelled objects, calls remove_hub_objects or foreign_project_objects, and then reads the
 * result, the engine calls that were recorded and the objects still held. The expected order of a
 * removal is a check for foreign objects, then compose down, then the removal of volumes by name,
 * and a failure at one step keeps the later ones from running.
 */
#include "core/bringup/hub_objects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/state/hub_mark.hpp"
#include "support/files.hpp"
#include "unit/core/bringup/engine_objects_fake.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// kHub is the id the fixture writes into the folder's mark file, and kOther is the id of a
// different hub. A volume belongs to the folder under test only through a match with the first.
const std::string kHub(32, 'a');
const std::string kOther(32, 'b');

using testing::FakeObject;

// An engine that holds these volumes and removes them by name, but for lab_db, which a container
// of another project holds.
void volume_engine(const FakeEngine& fake, const std::vector<FakeObject>& volumes) {
  // This runs first because the steps below read volume.sh, ps.sh and container.sh back from the
  // fake's folder and put their own cases in front.
  testing::objects_engine(fake, volumes);
  // For the call `volume rm lab_db`, $2 is rm and $3 is lab_db, so the script fails with the
  // engine's message before the ordinary body can drop the volume.
  const std::string in_use = R"sh(
[ "$2" = rm ] && [ "$3" = lab_db ] && { echo "Error response from daemon: remove lab_db: volume is in use" >&2; exit 1; }
)sh";
  std::ifstream in(fake.dir() / "volume.sh");
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  // The special case has to stand before the body: it exits by itself, while a call for another
  // volume falls through to the ordinary answer.
  fake.script("volume", in_use + body);
  std::ifstream ps(fake.dir() / "ps.sh");
  const std::string ps_body((std::istreambuf_iterator<char>(ps)), {});
  // A ps that filters on volume=lab_db is answered with the name other-holder. That is how the
  // removal learns which container keeps the volume.
  fake.script("ps", R"sh(for a in "$@"; do [ "$a" = volume=lab_db ] && { echo other-holder; exit 0; }; done
)sh" + ps_body);
  std::ifstream container(fake.dir() / "container.sh");
  const std::string container_body((std::istreambuf_iterator<char>(container)), {});
  // The inspection of other-holder gives the project label `other`, from which the expected text
  // "the container other-holder of the project other" is made. The slash before the name is not
  // part of that text.
  fake.script("container", R"sh([ "$3" = other-holder ] && { echo '[{"Name":"/other-holder","Config":{"Labels":{"com.docker.compose.project":"other"}}}]'; exit 0; }
)sh" + container_body);
}

// An empty mark or project leaves the label out altogether instead of writing it with an empty
// value, so a test can build a volume that compose did not label or that carries no mark.
FakeObject marked_volume(const std::string& name, const std::string& mark, const std::string& project) {
  FakeObject object{"volume", name, {}};
  if (!mark.empty()) object.labels.push_back("zimbrel.hub=" + mark);
  if (!project.empty()) object.labels.push_back("com.docker.compose.project=" + project);
  return object;
}

// An object is a line of kind, tab, name, tab and the rest. The prefix "volume" with its tab takes
// 7 characters, so for lab_db the next tab is at 13 and the name is 13 - 7 = 6 characters long.
std::vector<std::string> volumes_left(const FakeEngine& fake) {
  std::vector<std::string> names;
  std::ifstream in(fake.dir() / "objects");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("volume\t")) names.push_back(line.substr(7, line.find('\t', 7) - 7));
  return names;
}

// Keeps the order in which the calls were made. Whole arguments are compared from the first one
// on, so the prefix {"rm"} does not match `volume rm`, and the size test keeps std::equal from
// reading past the end of a shorter call.
std::vector<Args> calls_starting(const FakeEngine& fake, const Args& prefix) {
  std::vector<Args> out;
  for (const auto& call : fake.calls())
    if (call.args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.args.begin()))
      out.push_back(call.args);
  return out;
}

// Gives each test a fresh hub folder with a mark and a compose file. The folder is named Lab while
// the tests expect the project lab, so they also depend on the folder's name being put in lower
// case.
class HubObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_.path / "Lab";
    fs::create_directories(folder_ / ".zimbrel");
    std::ofstream(folder_ / kHubMarkFile) << kHub << "\n";
    std::ofstream(folder_ / "docker-compose.yaml") << "services: {}\n";
  }
  testing::EmptyRegistry registry_;
  ScratchFolder scratch_;
  fs::path folder_;
};

// The mark alone decides here: the three volumes with kHub go although one has no project and one
// has the project of an old name. The two others stay, with or without a mark of their own.
TEST_F(HubObjects, RemovalTakesWhatCarriesTheMarkAndNothingOfAnotherHub) {
  FakeEngine fake;
  volume_engine(fake, {marked_volume("lab_before_restore_20260101-000000_postgres", kHub, ""),  // a restore's safety copy
                       marked_volume("lab_state", kHub, "lab"),                                // compose left it
                       marked_volume("old_state", kHub, "old"),        // made before the folder was moved here
                       marked_volume("elsewhere_cache", kOther, "elsewhere"),  // another hub's
                       marked_volume("unmarked_elsewhere", "", "other")});
  auto removed = remove_hub_objects(folder_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(calls_starting(fake, {"volume", "rm"}),
            (std::vector<Args>{{"volume", "rm", "lab_before_restore_20260101-000000_postgres"},
                               {"volume", "rm", "lab_state"},
                               {"volume", "rm", "old_state"}}));
  ASSERT_EQ(removed->size(), 1u);
  // Three volumes were removed but one is reported, because the result lists what was made under
  // an older project name. lab_state has the current project and the safety copy has none, so
  // neither is mentioned.
  EXPECT_EQ(old_name_texts(*removed), std::vector<std::string>{"the volume old_state (made as the project old)"});
  ASSERT_EQ(calls_starting(fake, {"compose"}).size(), 1u);
  EXPECT_THAT(calls_starting(fake, {"compose"})[0], ::testing::Contains("--project-name"));
  // The fake's own list is read as well as the calls, which shows that the removals took effect
  // and touched nothing else.
  EXPECT_EQ(volumes_left(fake), (std::vector<std::string>{"elsewhere_cache", "unmarked_elsewhere"}));
}

// A folder of the same name elsewhere makes the same project: compose is not run on it.
TEST_F(HubObjects, AProjectThatHoldsAnotherFoldersObjectsIsNotTakenDown) {
  FakeEngine fake;
  volume_engine(fake, {{"container", "lab-db-1",
                        {"zimbrel.hub=" + kOther, "com.docker.compose.project=lab",
                         "com.docker.compose.project.working_dir=/srv/elsewhere/lab"}},
                       marked_volume("lab_state", kOther, "lab")});
  auto removed = remove_hub_objects(folder_);
  ASSERT_FALSE(removed);
  // The foreign objects are found before compose is run, so the error says that the stack was not
  // taken down, and the checks below find no removal of any kind.
  EXPECT_FALSE(removed.error().stack_taken_down);
  // The folder in the message can come only from the container's working_dir label, as the volume
  // carries none.
  EXPECT_THAT(removed.error().message, HasSubstr("the compose project `lab` holds the containers, volumes or networks "
                                                 "of the hub in /srv/elsewhere/lab"));
  EXPECT_TRUE(calls_starting(fake, {"compose"}).empty());
  EXPECT_TRUE(calls_starting(fake, {"volume", "rm"}).empty());
  EXPECT_TRUE(calls_starting(fake, {"rm"}).empty());
}

// Compose down succeeds here and the removal by name fails for one of two volumes. The minio copy
// is still removed after or before that failure, which is why the message counts one object.
TEST_F(HubObjects, WhatStaysIsNamedWithWhatHoldsIt) {
  FakeEngine fake;
  volume_engine(fake, {marked_volume("lab_db", kHub, "lab"),
                       marked_volume("lab_before_restore_20260101-000000_minio", kHub, "")});
  auto removed = remove_hub_objects(folder_);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().stack_taken_down);
  EXPECT_EQ(removed.error().message,
            "one object of this deployment is still there: the volume lab_db (in use by the container other-holder of "
            "the project other)");

  // A hub made before marks: what compose labelled with its project is its own, unless another hub's mark says not.
  fs::remove(folder_ / kHubMarkFile);
  FakeEngine legacy;
  // Neither volume names a working folder, so the refusal can speak only of "another hub" and
  // gives no path, unlike the test above with the container.
  volume_engine(legacy, {marked_volume("lab_db", "", "lab"), marked_volume("lab_cache", kOther, "lab")});
  auto left = remove_hub_objects(folder_);
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().message, HasSubstr("the compose project `lab` holds containers, volumes or networks of another hub"));
  FakeEngine before_marks;
  // Without a mark on either side, the project label is enough to count lab_db as the folder's
  // own. The removal therefore gets as far as trying it and meets the container that holds it.
  volume_engine(before_marks, {marked_volume("lab_db", "", "lab")});
  auto kept = remove_hub_objects(folder_);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message, HasSubstr("the volume lab_db (in use by"));
}

TEST_F(HubObjects, AComposeFailureIsNoTakenDownStack) {
  FakeEngine fake;
  testing::objects_engine(fake, {marked_volume("lab_state", kHub, "lab")});
  // Compose down fails with this text on its error output. The expected message is the same text
  // without the line break at its end.
  fake.answer("compose-down", "", "cannot connect to the docker daemon\n", 1);
  auto removed = remove_hub_objects(folder_);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().stack_taken_down);
  EXPECT_EQ(removed.error().message, "cannot connect to the docker daemon");
  EXPECT_TRUE(calls_starting(fake, {"volume", "rm"}).empty()) << "nothing is removed by mark when the stack stays up";
}

TEST_F(HubObjects, AnotherProjectUnderTheNameIsForeignUnlessItCarriesThisMark) {
  FakeEngine fake;
  testing::objects_engine(
      fake, {{"container", "lab-db-1", {"com.docker.compose.project=lab", "com.docker.compose.project.working_dir=/srv/lab"}},
             {"container", "lab-web-1",
              {"zimbrel.hub=" + kHub, "com.docker.compose.project=lab",
               "com.docker.compose.project.working_dir=/srv/elsewhere/LAB"}},
             {"volume", "lab_data", {"com.docker.compose.project=lab"}}});
  // With no id given, even the container marked kHub is foreign. lab-db-1 is foreign too, since
  // /srv/lab and /srv/Lab differ in case and count as different folders.
  auto foreign = foreign_project_objects("lab", std::nullopt, "/srv/Lab");
  ASSERT_TRUE(foreign) << foreign.error();
  ASSERT_EQ(foreign->size(), 3u);
  EXPECT_EQ((*foreign)[0].name, "lab-db-1");
  EXPECT_EQ((*foreign)[0].folder, "/srv/lab");
  EXPECT_EQ((*foreign)[2].kind, EngineObject::Kind::Volume);

  // This hub's own, as on a second run of a creation that was cut short; its mark in another folder is not.
  auto own = foreign_project_objects("lab", kHub, "/srv/lab");
  ASSERT_TRUE(own);
  // Now lab-db-1 drops out, because its working folder is exactly the one asked about, although it
  // has no mark.
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].name, "lab-web-1") << "a copy's objects carry the same mark in another folder";
  // This is stricter than remove_hub_objects, which takes an unmarked volume of the project as the
  // folder's own.
  EXPECT_EQ((*own)[1].name, "lab_data") << "an unmarked volume cannot be told to be this hub's";
  EXPECT_EQ(engine_object_text((*own)[1]), "the volume lab_data");

  // A network of no hub, alone in the project, is no other project's; beside a container it is.
  FakeEngine alone;
  testing::objects_engine(alone, {{"network", "lab_default", {"com.docker.compose.project=lab"}}});
  auto network = foreign_project_objects("lab", kHub, "/srv/lab");
  ASSERT_TRUE(network);
  EXPECT_TRUE(network->empty());
  // The same fake now holds a container of /srv/other beside the network. That container makes the
  // project someone else's, and the network is then counted with it, which gives two.
  testing::hold_objects(alone, {{"network", "lab_default", {"com.docker.compose.project=lab"}},
                                {"container", "lab-db-1", {"com.docker.compose.project=lab",
                                                           "com.docker.compose.project.working_dir=/srv/other"}}});
  auto beside = foreign_project_objects("lab", kHub, "/srv/lab");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->size(), 2u);
}

}  // namespace
}  // namespace zimbrel::core
