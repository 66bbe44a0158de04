/*
 * Covers what is cleaned up after a deployment's compose project is gone.
 * deployment_leftover_names works out the candidate names from the record, the folder and the
 * profile, and remove_engine_leftovers removes the containers and volumes that match them unless
 * their labels point to another hub or folder. The removal runs against a scripted engine that
 * keeps its objects in a file and records its calls, so both the choice and the order of the steps
 * can be checked.
 */
#include "core/bringup/destroy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "unit/core/bringup/engine_objects_fake.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/generate/generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Names = std::vector<std::string>;

// Sets only the two fields the names are derived from; the rest keep their defaults.
records::DeploymentRecord record_at(std::string path, std::string project) {
  records::DeploymentRecord record;
  record.path = std::move(path);
  record.project = std::move(project);
  return record;
}

TEST(DeploymentLeftoverNames, TheProjectsAndTheHubsVolumesUnderThem) {
  records::HubConfig hub = testing::load_hub("hub_minimal.yaml");
  struct Case {
    const char* what;
    records::DeploymentRecord record;
    const records::HubConfig* profile;
    Names names;
  };
  // The folder's last component in lower case is always among the names here, so /srv/Lab gives
  // lab, and a different recorded project is added to it. A profile adds volume names with the
  // project as prefix, such as lab_db_data.
  const Case cases[] = {
      {"no profile: the project alone", record_at("/srv/Lab", "lab"), nullptr, {"lab"}},
      {"a project recorded under another name", record_at("/srv/lab", "old"), nullptr, {"lab", "old"}},
      {"a hub's volumes",
       record_at("/srv/lab", "lab"),
       &hub,
       {"lab", "lab_db_data", "lab_gateway_data", "lab_ricker_run", "lab_rustfs_data", "lab_tailscale_socket"}},
  };
  for (const auto& c : cases) EXPECT_EQ(deployment_leftover_names(c.record, c.record.path, c.profile), c.names) << c.what;
}

// One container of the project outlived compose, and volumes of its names; what another hub or
// another folder made under the same names stays.
TEST(RemoveEngineLeftovers, RemovesOnlyWhatIsNamedAndNotAnotherHubsAndSaysWhatStayed) {
  zimbrel::testing::FakeEngine engine;
  zimbrel::testing::ScratchFolder scratch;
  const std::filesystem::path folder = scratch.path / "lab";
  std::filesystem::create_directories(folder);
  // The working_dir label has to carry the folder in the same form the removal compares with, so
  // it comes from the same function.
  const std::string here = engine_folder_text(folder);
  zimbrel::testing::objects_engine(
      engine, {{"container", "lab-db-1", {"com.docker.compose.project=lab", "com.docker.compose.project.working_dir=" + here}},
               {"container", "lab-web-1", {"com.docker.compose.project=lab", "com.docker.compose.project.working_dir=/srv/x/lab"}},
               {"container", "other-db-1", {"com.docker.compose.project=other"}},
               {"container", "loose", {}},
               {"volume", "lab_db_data", {"com.docker.compose.project=lab"}},
               {"volume", "lab_rustfs_data", {"com.docker.compose.project=lab", "zimbrel.hub=" + std::string(32, 'b')}},
               {"volume", "lab_rustfs_data_2", {}},
               {"volume", "other_db_data", {}}});
  // Names match as a whole: lab_rustfs_data_2 is not covered by lab_rustfs_data.
  const Names names{"lab", "lab_db_data", "lab_rustfs_data"};
  // Objects left alone because they belong to others do not make the result a failure.
  ASSERT_TRUE(remove_engine_leftovers(names, folder));
  std::vector<std::string> calls;
  // Joins the arguments of each call with spaces, so the whole sequence can be compared in order.
  // Containers go first, since Docker refuses to remove a volume a container still uses, and only
  // volumes that exist are inspected.
  for (const auto& call : engine.calls()) {
    std::string text;
    for (const auto& arg : call.args) text += (text.empty() ? "" : " ") + arg;
    calls.push_back(text);
  }
  // The containers in one listing that prints their labels.
  EXPECT_THAT(calls, ElementsAre(StartsWith("ps --all --format [{{json .Names}}"), "rm -f -v lab-db-1",
                                 "volume ls --format {{.Name}}", "volume inspect lab_db_data lab_rustfs_data",
                                 "volume rm lab_db_data"));

  // A volume with no labels at all still counts as removable, so the run gets as far as the
  // failing rm. The error joins the volume's name with what the engine wrote to stderr.
  engine.script("volume", R"sh(case "$2" in
  ls) echo lab_db_data ;;
  inspect) echo '[{"Name":"lab_db_data","Labels":{}}]' ;;
  rm) echo 'volume is in use' >&2; exit 1 ;;
esac
)sh");
  const auto stayed = remove_engine_leftovers(names, folder);
  ASSERT_FALSE(stayed);
  EXPECT_EQ(stayed.error(), "lab_db_data could not be removed: volume is in use");

  // The scripted ps goes first, so that the fixed failing answer is the one given.
  std::filesystem::remove(engine.dir() / "ps.sh");
  engine.answer("ps", "", "Cannot connect to the Docker daemon", 1);
  const auto unlisted = remove_engine_leftovers(names, folder);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "its containers could not be listed: Cannot connect to the Docker daemon");
  // With no names the result is success although ps still fails, so nothing is listed in that
  // case.
  EXPECT_TRUE(remove_engine_leftovers({}, folder));
}

}  // namespace
}  // namespace zimbrel::core
