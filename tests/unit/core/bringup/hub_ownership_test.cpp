/*
 * Checks how engine objects are assigned to a hub folder, from the raw engine answer to the
 * message a user sees. Inspections or listings become labelled objects, judge_ownership gives each
 * a verdict from its labels and the known folders, survey_hub_objects gathers the verdicts, and
 * check_hub_ownership and others_in_project_note turn them into a refusal or a note. The first two
 * tests are tables that need no engine or disk. The rest run against a FakeEngine and a scratch
 * folder whose mark file holds kId, and where the engine's kind matters it is remembered before
 * the survey.
 */
#include "core/bringup/hub_ownership.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/engine/engine.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/registry.hpp"
#include "unit/core/bringup/engine_objects_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Kind = EngineObject::Kind;

// kId is the id of the folder under test and also of its copies and originals. Two folders that
// share it are what makes the mark alone insufficient, so a case must bring in a folder or a
// project to settle the owner.
const std::string kId(32, 'a');
const std::string kOtherId(32, 'b');

LabelledObject container(std::string name, std::map<std::string, std::string> labels) {
  return {Kind::Container, std::move(name), std::move(labels)};
}
LabelledObject volume(std::string name, std::map<std::string, std::string> labels) {
  return {Kind::Volume, std::move(name), std::move(labels)};
}
// Builds the labels compose would write. The project is set in every case, the mark and the
// working folder only when given. Volumes here pass no folder, so their owner has to be inferred
// from the project's containers or from the registered folders.
std::map<std::string, std::string> compose(const std::string& mark, const std::string& project, const std::string& folder) {
  std::map<std::string, std::string> labels{{"com.docker.compose.project", project}};
  if (!mark.empty()) labels["zimbrel.hub"] = mark;
  if (!folder.empty()) labels["com.docker.compose.project.working_dir"] = folder;
  return labels;
}

// This folder is /srv/lab (project lab, id kId). /srv/orig records the same id (this folder is its
// copy), /srv/old records none any more (this folder was moved from there), /srv/other another id.
OwnershipFacts facts(std::vector<std::string> registered = {}) {
  // The default of no registered folders means that no copy or original is known beforehand. A
  // case that depends on the registry passes its own list.
  OwnershipFacts f;
  f.folder_text = "/srv/lab";
  f.project = "lab";
  f.hub_id = kId;
  f.registered_folders = std::move(registered);
  // Takes the place of reading another folder's mark file, so the rule can be judged without a
  // disk. No value means that the folder records no id, which holds for /srv/old and also for
  // unknown paths such as /srv/x. The folder's own id comes from hub_id, not from here.
  f.id_of = [](const std::string& folder) -> std::optional<std::string> {
    if (folder == "/srv/orig" || folder == "/elsewhere/lab") return kId;
    if (folder == "/srv/other") return kOtherId;
    return std::nullopt;
  };
  return f;
}

TEST(HubOwnership, AnObjectIsThisHubsWhenItCarriesTheMarkAndBelongsToTheFolder) {
  // The second field says who or what the verdict points to: the other folder, or the old folder
  // or project of this hub. It is empty when the object is this folder's own, is unrelated, or has
  // an owner that cannot be named.
  const Ownership here{Owner::This, ""};
  struct Case {
    const char* what;
    std::vector<LabelledObject> others;  // what else the engine holds
    LabelledObject object;
    std::vector<std::string> registered;
    // This is the verdict on `object` alone. The entries in `others` only supply evidence and
    // their verdicts are not compared.
    Ownership expected;
  };
  // Two traces show the rule. orig-db-1 has the mark kId and the folder /srv/orig; id_of gives kId
  // for that folder, so it is still a hub and the object is its own. old-db-1 has the same mark
  // and /srv/old, which records no id, so the object is this hub's under an old name. The volume
  // orig_db names no folder: it goes to /srv/orig if a container of the project orig runs there or
  // the folder is registered, whereas old_db finds neither and stays this hub's.
  const std::vector<Case> cases{
      {"the mark, the project and the working folder", {}, container("lab-db-1", compose(kId, "lab", "/srv/lab")), {}, here},
      {"the mark and another folder that records it: the original of this copy",
       {},
       container("orig-db-1", compose(kId, "orig", "/srv/orig")),
       {},
       {Owner::OtherFolder, "/srv/orig"}},
      {"the mark and the old folder of a move, which records no id now",
       {},
       container("old-db-1", compose(kId, "old", "/srv/old")),
       {},
       {Owner::ThisOldName, "/srv/old"}},
      {"the mark, this project and a same-named folder elsewhere that records it",
       {},
       container("lab-db-1", compose(kId, "lab", "/elsewhere/lab")),
       {},
       {Owner::OtherFolder, "/elsewhere/lab"}},
      {"another hub's mark in this project", {}, container("lab-web-1", compose(kOtherId, "lab", "/srv/other")), {},
       {Owner::OtherFolder, "/srv/other"}},
      {"another mark on a container of this very folder: another hub's id",
       {},
       container("lab-web-1", compose(kOtherId, "lab", "/srv/lab")),
       {},
       {Owner::OtherFolder, ""}},
      {"another hub's mark in another project", {}, container("x-1", compose(kOtherId, "x", "/srv/x")), {},
       {Owner::Unrelated, ""}},
      {"no mark, this project and folder: made before marks", {}, container("lab-db-1", compose("", "lab", "/srv/lab")),
       {}, here},
      {"no mark, this project, another folder", {}, container("lab-db-1", compose("", "lab", "/srv/Lab2/lab")), {},
       {Owner::OtherFolder, "/srv/Lab2/lab"}},
      {"a run container with the folder label of this folder",
       {},
       container("zimbrel-copy-0a1b2c3d4e5f", {{"zimbrel.hub", kId}, {"zimbrel.folder", "/srv/lab"}}),
       {},
       here},
      {"a run container with the folder label of the original",
       {},
       container("zimbrel-copy-0a1b2c3d4e5f", {{"zimbrel.hub", kId}, {"zimbrel.folder", "/srv/orig"}}),
       {},
       {Owner::OtherFolder, "/srv/orig"}},
      {"a describe run of this folder, as it carries the mark and the folder",
       {},
       container("zimbrel-describe-0a1b2c3d4e5f", {{"zimbrel.hub", kId}, {"zimbrel.folder", "/srv/lab"}}),
       {"/srv/orig", "/srv/lab"},
       here},
      {"a render run of the original, this folder's registered original beside it",
       {},
       container("zimbrel-render-0a1b2c3d4e5f", {{"zimbrel.hub", kId}, {"zimbrel.folder", "/srv/orig"}}),
       {"/srv/orig", "/srv/lab"},
       {Owner::OtherFolder, "/srv/orig"}},
      {"a run container without a folder label, no copy known", {}, container("zimbrel-copy-0a1b2c3d4e5f", {{"zimbrel.hub", kId}}),
       {}, here},
      {"a run container without a folder label, the original registered",
       {},
       container("zimbrel-copy-0a1b2c3d4e5f", {{"zimbrel.hub", kId}}),
       {"/srv/orig", "/srv/lab"},
       {Owner::OtherFolder, "/srv/orig"}},
      {"a marked volume of this project", {}, volume("lab_db", compose(kId, "lab", "")), {}, here},
      {"a marked volume of the old project, whose folder is gone", {}, volume("old_db", compose(kId, "old", "")), {},
       {Owner::ThisOldName, "old"}},
      {"a marked volume of the original's project, its containers running",
       {container("orig-db-1", compose(kId, "orig", "/srv/orig"))},
       volume("orig_db", compose(kId, "orig", "")),
       {},
       {Owner::OtherFolder, "/srv/orig"}},
      {"a marked volume of the original's project, the original stopped but registered",
       {},
       volume("orig_db", compose(kId, "orig", "")),
       {"/srv/orig"},
       {Owner::OtherFolder, "/srv/orig"}},
      {"a marked volume of this project, the same-named original registered elsewhere",
       {},
       volume("lab_db", compose(kId, "lab", "")),
       {"/elsewhere/lab"},
       {Owner::OtherFolder, "/elsewhere/lab"}},
      {"an unmarked volume of this project", {}, volume("lab_db", compose("", "lab", "")), {}, here},
      {"an unmarked volume of this project, whose containers are another folder's",
       {container("lab-db-1", compose("", "lab", "/srv/Lab2/lab"))},
       volume("lab_db", compose("", "lab", "")),
       {},
       {Owner::OtherFolder, "/srv/Lab2/lab"}},
  };
  for (const Case& c : cases) {
    // The object under test goes in first so that its verdict is verdicts[0]. The others follow in
    // the same list because the rule reads a project's containers to judge its volumes.
    std::vector<LabelledObject> objects{c.object};
    objects.insert(objects.end(), c.others.begin(), c.others.end());
    const auto verdicts = judge_ownership(objects, facts(c.registered));
    // One verdict per object is expected, in the order of the input. The check is an ASSERT
    // because the next line indexes the result.
    ASSERT_EQ(verdicts.size(), objects.size()) << c.what;
    EXPECT_EQ(verdicts[0], c.expected) << c.what;
  }
}

// Docker puts a slash before a container's name and Podman does not, and Podman writes a network's
// keys in lower case. The parser has to bring these forms to the same labelled object, without the
// slash.
TEST(HubOwnership, InspectionsReadAsDockerAndPodmanWriteThem) {
  struct Case {
    const char* what;
    Kind kind;
    std::string answer;
    std::vector<LabelledObject> objects;
  };
  // The labels most of the answers below contain. The JSON literals are split around kId so that
  // the text and the expected value use the same id.
  const std::map<std::string, std::string> labels{{"zimbrel.hub", kId}, {"com.docker.compose.project", "lab"}};
  // Damaged entries are dropped one by one and do not spoil the rest. In the mixed array, the
  // entry with a number as its name, the one without a name and the bare string vanish, while "ok"
  // is kept with b alone, since the value of a is a number. Null labels read as no labels, and
  // text that is not JSON gives an empty list.
  const std::vector<Case> cases{
      {"docker containers", Kind::Container,
       R"([{"Id":"1f","Name":"/lab-db-1","Config":{"Labels":{"zimbrel.hub":")" + kId +
           R"(","com.docker.compose.project":"lab"},"Image":"x"}},{"Name":"/bare","Config":{"Labels":null}}])",
       {container("lab-db-1", labels), container("bare", {})}},
      {"podman containers", Kind::Container,
       R"([{"Id":"1f","Name":"lab-db-1","Config":{"Labels":{"zimbrel.hub":")" + kId +
           R"(","com.docker.compose.project":"lab"}}}])",
       {container("lab-db-1", labels)}},
      {"docker and podman volumes", Kind::Volume,
       R"([{"Name":"lab_db","Driver":"local","Labels":{"zimbrel.hub":")" + kId +
           R"(","com.docker.compose.project":"lab"},"Scope":"local"},{"Name":"empty","Labels":{}}])",
       {volume("lab_db", labels), volume("empty", {})}},
      {"docker networks", Kind::Network,
       R"([{"Name":"lab_default","Id":"9","Labels":{"zimbrel.hub":")" + kId + R"("}}])",
       {LabelledObject{Kind::Network, "lab_default", {{"zimbrel.hub", kId}}}}},
      {"podman networks", Kind::Network,
       R"([{"name":"lab_default","id":"9","driver":"bridge","labels":{"zimbrel.hub":")" + kId + R"("}}])",
       {LabelledObject{Kind::Network, "lab_default", {{"zimbrel.hub", kId}}}}},
      {"what is no such document", Kind::Volume,
       R"([{"Name":3},{"Labels":{}},"text",{"Name":"ok","Labels":{"a":1,"b":"2"}}])",
       {volume("ok", {{"b", "2"}})}},
      {"no JSON at all", Kind::Container, "Error: no such object\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(labelled_objects_from_inspect(c.kind, c.answer), c.objects) << c.what;
}

// A folder named lab, hence the project lab, whose mark file holds kId. text_ is the folder in the
// form that engine_folder_text gives, and the tests write that form into the labels, so what the
// engine holds and what the survey compares are spelled alike.
class HubSurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_.path / "lab";
    fs::create_directories(folder_ / ".zimbrel");
    std::ofstream(folder_ / kHubMarkFile) << kId << "\n";
    text_ = engine_folder_text(folder_);
  }
  testing::EmptyRegistry registry_;
  testing::ScratchFolder scratch_;
  fs::path folder_;
  std::string text_;
};

// Docker is asked for every object of a kind in one listing that prints the rule's labels; Podman,
// whose listings cannot, by one listing per label and one inspection of every name of a kind. Both
// come to the same verdicts.
TEST_F(HubSurveyTest, EachEngineIsAskedInTheFormItAnswersAndBothComeToTheSameVerdicts) {
  // The original is not put in the registry. The survey can learn of it from the zimbrel.folder
  // label on the zimbrel-copy container, and the same id in the mark file there shows that this
  // folder is the copy.
  const fs::path original = scratch_.path / "orig";
  fs::create_directories(original / ".zimbrel");
  std::ofstream(original / kHubMarkFile) << kId << "\n";
  const std::string orig = engine_folder_text(original);
  // The list mixes this folder's objects with the original's, with those of unrelated projects and
  // with a network of another hub, so that a verdict drawn from the mark alone or from the project
  // alone would show up as a wrong name.
  const std::vector<testing::FakeObject> objects{
      {"container", "lab-db-1", {"zimbrel.hub=" + kId, "com.docker.compose.project=lab",
                                 "com.docker.compose.project.working_dir=" + text_}},
      {"container", "zimbrel-copy-0a1b2c3d4e5f", {"zimbrel.hub=" + kId, "zimbrel.folder=" + orig}},
      // Of this folder's working folder, but of no project or mark of its own: not the survey's.
      {"container", "stray-1", {"com.docker.compose.project=stray", "com.docker.compose.project.working_dir=" + text_}},
      {"container", "else-1", {"com.docker.compose.project=else", "com.docker.compose.project.working_dir=/srv/else"}},
      {"volume", "lab_db", {"zimbrel.hub=" + kId, "com.docker.compose.project=lab"}},
      {"volume", "orig_db", {"zimbrel.hub=" + kId, "com.docker.compose.project=orig"}},
      {"volume", "else_db", {"com.docker.compose.project=else"}},
      {"network", "other_default", {"zimbrel.hub=" + kOtherId, "com.docker.compose.project=other"}}};
  const std::string mark = "label=zimbrel.hub=" + kId;
  // The kind is what the program believes about the engine, and the dialect is how the fake
  // behaves. The last two rows set them at odds: the kind is docker, but the whole listing does
  // not come back in the expected form, and the survey has to fall back to filters.
  struct Engine {
    const char* what;
    EngineKind kind;
    const char* dialect;  // Podman behind a `docker` command: how its listings answer the format
  };
  for (const Engine engine : {Engine{"docker", EngineKind::docker, nullptr}, Engine{"podman", EngineKind::podman, nullptr},
                              Engine{"podman as docker, refusing", EngineKind::docker, "no-label-values"},
                              Engine{"podman as docker, names as lists", EngineKind::docker, "names-as-lists"}}) {
    SCOPED_TRACE(engine.what);
    const EngineKind kind = engine.kind;
    testing::FakeEngine fake;
    // The kind has to be remembered before the survey, which picks its form of listing by it. The
    // fake is new in each round, so the calls counted below belong to this engine alone.
    remember_engine(EngineChoice{testing::FakeEngine::program(), kind});
    testing::objects_engine(fake, objects);
    // The file is empty: its name in the fake's folder is all that selects the dialect.
    if (engine.dialect != nullptr) std::ofstream(fake.dir() / engine.dialect) << "";
    auto survey = survey_hub_objects(folder_);
    ASSERT_TRUE(survey) << survey.error().message();
    std::vector<std::string> own;
    for (const auto& object : survey->own) own.push_back(object.name);
    // The zimbrel-copy container and orig_db carry this hub's mark but belong to the original, and
    // stray-1 has the working folder but neither mark nor project, so none of them is listed.
    EXPECT_EQ(own, (Args{"lab-db-1", "lab_db"}));
    // Objects of others exist, but none of them is in the project lab. This is why the check
    // further down passes for a command that makes nothing.
    EXPECT_TRUE(survey->in_project_of_others.empty());
    EXPECT_EQ(survey->copy_of, orig);
    // A command that makes objects is refused in a copy; one that makes none is not.
    auto makes = check_hub_ownership(folder_, *survey, true);
    ASSERT_FALSE(makes);
    EXPECT_THAT(makes.error().message(), HasSubstr("this folder is a copy of the hub in " + orig));
    // The refusal names the mark file to delete, because the shared id in that file is what ties
    // the copy to its original.
    EXPECT_THAT(makes.error().message(), HasSubstr("delete " + (folder_ / kHubMarkFile).string()));
    EXPECT_TRUE(check_hub_ownership(folder_, *survey, false));
    // The note is about foreign objects in the project. Being a copy is no reason for one.
    EXPECT_EQ(others_in_project_note(folder_, *survey), std::nullopt);
    // Only a listing of every volume names them all, unlabelled ones too.
    if (kind == EngineKind::docker && engine.dialect == nullptr) {
      // else_db has no mark and another project, so it can be known only from an unfiltered
      // listing. The names are sorted first because the test relies on no order.
      ASSERT_TRUE(survey->volume_names);
      auto names = *survey->volume_names;
      std::ranges::sort(names);
      EXPECT_EQ(names, (Args{"else_db", "lab_db", "orig_db"}));
    } else {
      // No value says that the names were not all seen. An empty list would instead claim that the
      // engine has no volumes.
      EXPECT_EQ(survey->volume_names, std::nullopt);
    }

    std::vector<Args> calls;
    for (const auto& call : fake.calls()) calls.push_back(call.args);
    if (engine.dialect != nullptr) {
      // Each whole listing is made once, and its kind asked by filters.
      const auto refused = std::ranges::count_if(calls, [](const Args& call) {
        return std::ranges::find(call, std::string("--filter")) == call.end() &&
               call.back().starts_with("[{{json .Name");
      });
      // One attempt for each of the three kinds, so a listing that was refused or misread is not
      // tried again.
      EXPECT_EQ(refused, 3);
      // With the three attempts taken out, the remaining calls must be exactly those made for
      // Podman, and the comparison further down serves both.
      std::erase_if(calls, [](const Args& call) { return call.back().starts_with("[{{json .Name"); });
    } else if (kind == EngineKind::docker) {
      // Three listings at once, in any order, and no inspection.
      ASSERT_EQ(calls.size(), 3u);
      std::vector<std::string> heads;
      for (const Args& call : calls) {
        // Guards the access to call[1] below.
        ASSERT_GE(call.size(), 2u);
        heads.push_back(call[0] + " " + call[1]);
        EXPECT_EQ(std::ranges::find(call, std::string("--filter")), call.end());
        // The format prints the value of the folder label in each row. With the labels at hand in
        // the listing, no inspection is needed to judge an object.
        EXPECT_THAT(call.back(), HasSubstr("{{json (.Label \"zimbrel.folder\")}}"));
      }
      std::ranges::sort(heads);
      EXPECT_EQ(heads, (Args{"network ls", "ps --all", "volume ls"}));
      // The folder's containers (by their working folder, as list_deployment_containers lists
      // them) come with the survey, and the facts inspect them without listing again.
      ASSERT_TRUE(survey->folder_rows);
      // Neither lab-db-1 nor stray-1 has a com.docker.compose.image label here, so the survey can
      // give the rows but not full container records. The facts below fill the gap with an
      // inspection.
      EXPECT_FALSE(survey->folder_containers) << "stray-1 carries no image id";
      std::vector<std::string> ids;
      for (const PsRow& row : *survey->folder_rows) ids.push_back(row.id);
      // These rows go by working folder, not by ownership, which is why stray-1 is among them
      // although the survey does not count it as the hub's own.
      EXPECT_EQ(ids, (Args{"lab-db-1", "stray-1"}));
      EngineFacts facts(folder_);
      // The rows have to be handed over before containers() is called, or the facts would have to
      // make a listing of their own.
      facts.know_listing(*survey->folder_rows);
      const auto containers = facts.containers();
      ASSERT_TRUE(containers) << containers.error();
      ASSERT_EQ(containers->size(), 2u);
      EXPECT_EQ((*containers)[0].names, std::vector<std::string>{"/lab-db-1"});
      EXPECT_EQ((*containers)[0].status, "Up 1 minute");
      // The second request is answered from what the first one fetched, so the total stays at
      // three listings and one inspection.
      ASSERT_TRUE(facts.containers());
      const auto after = fake.calls();
      ASSERT_EQ(after.size(), 4u) << "one inspection, asked once";
      EXPECT_EQ(after.back().args, (Args{"inspect", "lab-db-1", "stray-1"}));
      // The Docker form is done here. What follows applies to engines asked by filters.
      continue;
    }
    // By filters: the runs are made at once, so in any order: each listing once, one inspection of
    // every name of a kind after both its listings, and none of the networks, of which the
    // listings named none.
    const std::vector<Args> listings{
        {"ps", "--all", "--filter", mark, "--format", "{{.Names}}"},
        {"ps", "--all", "--filter", "label=com.docker.compose.project=lab", "--format", "{{.Names}}"},
        {"volume", "ls", "--filter", mark, "--format", "{{.Name}}"},
        {"volume", "ls", "--filter", "label=com.docker.compose.project=lab", "--format", "{{.Name}}"},
        {"network", "ls", "--filter", mark, "--format", "{{.Name}}"},
        {"network", "ls", "--filter", "label=com.docker.compose.project=lab", "--format", "{{.Name}}"},
    };
    // lab-db-1 turns up in both container listings but is inspected once, so the names are merged
    // before the inspection. stray-1 matches neither filter and is absent.
    const Args containers{"container", "inspect", "lab-db-1", "zimbrel-copy-0a1b2c3d4e5f"};
    const Args volumes{"volume", "inspect", "lab_db", "orig_db"};
    std::vector<Args> expected = listings;
    expected.push_back(containers);
    expected.push_back(volumes);
    // A sorted copy is compared, because the calls may come in any order. The original order in
    // `calls` is kept for the position checks below.
    std::vector<Args> sorted = calls;
    std::ranges::sort(sorted);
    std::ranges::sort(expected);
    EXPECT_EQ(sorted, expected);
    const auto position = [&](const Args& call) { return std::ranges::find(calls, call) - calls.begin(); };
    // The inspection has to come after the later of the two listings, hence the maximum. Had it
    // started after the first one alone, names found by the second would be missing from it.
    EXPECT_GT(position(containers), std::max(position(listings[0]), position(listings[1])));
    EXPECT_GT(position(volumes), std::max(position(listings[2]), position(listings[3])));
    // A filter on the mark or the project would miss a container such as stray-1, so these
    // listings must not pass for the folder's full set.
    EXPECT_FALSE(survey->folder_rows) << "listings by filter do not tell the folder's containers";
  }
}

// Compose labels each container with its image's id: then Docker's listing alone answers what a
// command asks of the folder's containers, and nothing is inspected.
TEST_F(HubSurveyTest, DockersListingDescribesTheFoldersContainersThatComposeLabelled) {
  testing::FakeEngine fake;
  const std::string here = "com.docker.compose.project.working_dir=" + text_;
  // All three containers carry an image label, which is what lets the listing stand in for an
  // inspection. The run container has an older image, d0, for the same service db, and lab-web-1
  // has no oneoff label at all.
  testing::objects_engine(
      fake, {{"container", "lab-db-1", {"zimbrel.hub=" + kId, "com.docker.compose.project=lab", here,
                                        "com.docker.compose.service=db", "com.docker.compose.oneoff=False",
                                        "com.docker.compose.image=sha256:d1"}},
             {"container", "lab-db-run-1", {"zimbrel.hub=" + kId, "com.docker.compose.project=lab", here,
                                            "com.docker.compose.service=db", "com.docker.compose.oneoff=True",
                                            "com.docker.compose.image=sha256:d0"}},
             {"container", "lab-web-1", {"zimbrel.hub=" + kId, "com.docker.compose.project=lab", here,
                                         "com.docker.compose.service=web", "com.docker.compose.image=sha256:e1"}}});
  auto survey = survey_hub_objects(folder_);
  ASSERT_TRUE(survey) << survey.error().message();
  ASSERT_TRUE(survey->folder_containers);
  ASSERT_EQ(survey->folder_containers->size(), 3u);
  const ContainerRecord& db = survey->folder_containers->front();
  EXPECT_EQ(db.id, "lab-db-1");
  // The name has the leading slash that Docker's inspection writes, the same form as in the test
  // above, so users of the record need not know which way it was obtained.
  EXPECT_EQ(db.names, std::vector<std::string>{"/lab-db-1"});
  EXPECT_EQ(db.image_id, "sha256:d1");
  EXPECT_EQ(db.service, "db");
  EXPECT_EQ(db.state, "running");
  EXPECT_EQ(db.status, "Up 1 minute");
  EngineFacts facts(folder_);
  // Handing over the records spares the facts their own listing. The two questions below are
  // answered from them without a call to the engine.
  facts.know_containers(*survey->folder_containers);
  // Were the one-off run counted, db would have two candidates, sha256:d1 and sha256:d0. lab-web-1
  // counts as a regular container although it does not say oneoff=False.
  EXPECT_EQ(facts.service_builds(), (std::map<std::string, std::string>{{"db", "sha256:d1"}, {"web", "sha256:e1"}}))
      << "the one-off run is no service's build";
  EXPECT_EQ(facts.running_services(), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(fake.calls().size(), 3u) << "the three listings, and no inspection";
  // What the command changed is asked again.
  facts.containers_changed();
  (void)facts.containers();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  // After containers_changed() the records handed over no longer count, and the folder's
  // containers are listed afresh by their working folder. The total of four calls shows that no
  // inspection follows, as the images are again read from the labels.
  EXPECT_EQ(calls.back().args, (Args{"ps", "-a", "--filter", "label=com.docker.compose.project.working_dir=" + text_,
                                     "--format", "{{json .}}"}));
}

// The listings are made at once (three for Docker, six for Podman): each waits (a while, not for
// ever) until all have begun, which no listing made after another sees. Listings that name nothing
// are inspected by no run.
TEST_F(HubSurveyTest, TheListingsOfAllKindsAreMadeAtOnce) {
  // The number is how many listings must be under way together: one for each of three kinds with
  // Docker, two for each with Podman.
  for (const auto& [kind, listings] : {std::pair{EngineKind::docker, 3}, std::pair{EngineKind::podman, 6}}) {
    SCOPED_TRACE(listings);
    testing::FakeEngine fake;
    remember_engine(EngineChoice{testing::FakeEngine::program(), kind});
    // Each run leaves a file with a unique name from mktemp and waits until there are as many
    // files as listings. Were they made one after another, the first would see a count of 1, give
    // up after 100 waits of 0.1 seconds, about ten seconds in all, and leave the file `alone`. The
    // script prints nothing, so each listing names no object.
    const std::string barrier = R"sh(
: > "$(mktemp "$dir/began.XXXXXX")"
i=0
while [ "$(ls "$dir" | grep -c '^began\.')" -lt )sh" + std::to_string(listings) + R"sh( ]; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then : > "$dir/alone"; exit 0; fi
  sleep 0.1
done
)sh";
    // One script serves all three kinds, so the files are counted across kinds and not for each
    // kind by itself.
    for (const char* key : {"ps", "volume", "network"}) fake.script(key, barrier);
    auto survey = survey_hub_objects(folder_);
    ASSERT_TRUE(survey) << survey.error().message();
    EXPECT_TRUE(survey->own.empty());
    EXPECT_FALSE(fs::exists(fake.dir() / "alone")) << "a listing began alone, after another had ended";
    const auto calls = fake.calls();
    // The exact count shows that an empty answer leads neither to a second attempt nor to a fall
    // back to another form of listing.
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(listings));
    for (const auto& call : calls) EXPECT_EQ(std::ranges::find(call.args, std::string("inspect")), call.args.end());
  }
}

// Without the engine, the registry and the id files tell a copy from its registered original.
TEST_F(HubSurveyTest, TheRegisteredOriginalOfACopyIsKnownWithoutTheEngine) {
  const fs::path original = scratch_.path / "orig";
  fs::create_directories(original / ".zimbrel");
  // Writes the whole registry anew, so each call replaces the folders registered before it.
  const auto registered = [&](std::vector<fs::path> folders) {
    RegistryFile registry;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      records::DeploymentRecord record;
      // Counting from 10 keeps the number at two digits, so the ids have the same length for the
      // few folders used here.
      record.id = "id0000000000000000000000000000" + std::to_string(10 + i);
      record.name = folders[i].filename().string();
      record.path = folders[i].string();
      record.kind = "hub";
      registry.deployments.push_back(std::move(record));
    }
    ASSERT_TRUE(save_registry(registry));
  };
  std::ofstream(original / kHubMarkFile) << kId << "\n";
  // The folder's own mark file holds kId too, so a search by id alone would name the folder as its
  // own original.
  registered({folder_});
  EXPECT_EQ(registered_original(folder_), std::nullopt) << "the folder itself is no other";
  registered({folder_, original});
  // The original is named as engine_folder_text writes it, the form in which the labels name
  // folders as well.
  EXPECT_EQ(registered_original(folder_), engine_folder_text(original));
  // The registry is unchanged and only the id in the original's file differs. The answer must
  // change with it, so being registered is not enough, and the file is read again on each call.
  std::ofstream(original / kHubMarkFile) << kOtherId << "\n";
  EXPECT_EQ(registered_original(folder_), std::nullopt) << "another hub's id";
}

TEST_F(HubSurveyTest, AProjectThatHoldsAnotherFoldersObjectsIsRefused) {
  testing::FakeEngine fake;
  // Only the container names /srv/Lab. The volume has the same foreign mark and the same project,
  // and both are counted as held by others.
  testing::objects_engine(fake, {{"container", "lab-db-1", {"zimbrel.hub=" + kOtherId, "com.docker.compose.project=lab",
                                                            "com.docker.compose.project.working_dir=/srv/Lab"}},
                                 {"volume", "lab_db", {"zimbrel.hub=" + kOtherId, "com.docker.compose.project=lab"}}});
  auto survey = survey_hub_objects(folder_);
  ASSERT_TRUE(survey) << survey.error().message();
  EXPECT_TRUE(survey->own.empty());
  ASSERT_EQ(survey->in_project_of_others.size(), 2u);
  // Unlike a copy, which may still run commands that make nothing, a project with another folder's
  // objects is refused for both kinds of command, since compose would act on those objects by the
  // shared project name.
  for (bool makes : {true, false}) {
    auto refused = check_hub_ownership(folder_, *survey, makes);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                HasSubstr("the compose project `lab` holds the containers, volumes or networks of the hub in /srv/Lab, "
                          "not of this folder, so nothing was changed"));
  }
  // The note states the same finding as the refusal, for use where the command is not stopped.
  EXPECT_EQ(others_in_project_note(folder_, *survey),
            "What the compose project `lab` holds belongs to the hub in /srv/Lab, not to this folder.");
}

TEST_F(HubSurveyTest, AnIdFileThatIsNoIdAndAnEngineThatCannotBeAskedAreSaid) {
  testing::FakeEngine fake;
  const fs::path file = folder_ / kHubMarkFile;
  // An empty file, text that is no id, and 300 characters that differ from kId in their number
  // alone. Each has to be reported as unreadable and not taken for a folder without a mark.
  for (const std::string& text : {std::string(""), std::string("not an id\n"), std::string(300, 'a')}) {
    std::ofstream(file) << text;
    auto survey = survey_hub_objects(folder_);
    ASSERT_FALSE(survey) << '"' << text << '"';
    ASSERT_TRUE(std::holds_alternative<OwnershipError::Unreadable>(survey.error().value));
    EXPECT_THAT(survey.error().message(), HasSubstr(file.string())) << '"' << text << '"';
    // Writing a new id over a damaged one would cut the folder off from the objects that carry the
    // old one, so ensure_hub_mark has to fail and leave the file for the user.
    EXPECT_FALSE(ensure_hub_mark(folder_)) << "the file is not replaced";
    std::ifstream in(file);
    // Reads the whole file back to show that neither the survey nor ensure_hub_mark altered a byte
    // of it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  fs::remove(file);
  // The regular file is removed first because mkfifo fails on a path that exists. Nobody writes to
  // this pipe, so a plain blocking open for reading would hang; the survey has to notice the
  // file's type and return.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = survey_hub_objects(folder_);
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().message(), HasSubstr(file.string() + " is not a file"));
  fs::remove(file);
  // The target of the link does not exist. Reporting a link and not a missing file requires
  // looking at the path itself without following it.
  fs::create_symlink(scratch_.path / "elsewhere", file);
  EXPECT_THAT(survey_hub_objects(folder_).error().message(), HasSubstr(file.string() + " is a link"));
  fs::remove(file);
  // The fake was in place through all the cases above, so an empty list of calls shows that the id
  // is read before the engine is asked.
  EXPECT_TRUE(fake.calls().empty()) << "the engine is not asked without the id";

  std::ofstream(file) << kId << "\n";
  // The failed listing has to end the survey with an error. A survey without the containers would
  // read as if the hub had none.
  fake.answer("ps", "", "Cannot connect to the Docker daemon", 1);
  auto unanswered = survey_hub_objects(folder_);
  ASSERT_FALSE(unanswered);
  // The engine's own error text is kept behind a fixed sentence, so the user sees both what was
  // attempted and why it failed.
  EXPECT_EQ(unanswered.error().message(),
            "Docker could not be asked what it holds of this hub: Cannot connect to the Docker daemon");
}

}  // namespace
}  // namespace zimbrel::core
