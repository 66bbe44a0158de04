#include "core/bringup/destroy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/generate/generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using ::testing::ElementsAre;
using Names = std::vector<std::string>;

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
  const Case cases[] = {
      {"no profile: the project alone", record_at("/srv/Lab", "lab"), nullptr, {"lab"}},
      {"a project recorded under another name", record_at("/srv/lab", "old"), nullptr, {"lab", "old"}},
      {"a hub's volumes",
       record_at("/srv/lab", "lab"),
       &hub,
       {"lab", "lab_db_data", "lab_gateway_data", "lab_ricker_run", "lab_rustfs_data", "lab_tailscale_socket"}},
  };
  for (const auto& c : cases) EXPECT_EQ(deployment_leftover_names(c.record, c.profile), c.names) << c.what;
}

// psql-free engine answers: one container of the project outlived compose, and one volume.
constexpr const char* kPs = R"sh(printf 'lab-db-1\tlab\nother-db-1\tother\nloose\t\n'
)sh";
constexpr const char* kVolume = R"sh(case "$2" in
  ls) printf 'lab_db_data\nlab_rustfs_data_2\nother_db_data\n' ;;
  rm) [ -e "$dir/volume-in-use" ] && { echo 'volume is in use' >&2; exit 1; } ;;
esac
exit 0
)sh";

TEST(RemoveEngineLeftovers, RemovesOnlyWhatIsNamedAndSaysWhatStayed) {
  zimbrel::testing::FakeEngine engine;
  engine.script("ps", kPs);
  engine.script("volume", kVolume);
  const Names names{"lab", "lab_db_data", "lab_rustfs_data"};
  ASSERT_TRUE(remove_engine_leftovers(names));
  std::vector<std::string> calls;
  for (const auto& call : engine.calls()) {
    std::string text;
    for (const auto& arg : call.args) text += (text.empty() ? "" : " ") + arg;
    if (!call.args.empty() && call.args[0] != "ps") calls.push_back(text);
  }
  EXPECT_THAT(calls, ElementsAre("rm -f -v lab-db-1", "volume ls --format {{.Name}}", "volume rm lab_db_data"));

  std::ofstream(engine.dir() / "volume-in-use") << "";
  const auto stayed = remove_engine_leftovers(names);
  ASSERT_FALSE(stayed);
  EXPECT_EQ(stayed.error(), "lab_db_data could not be removed: volume is in use");

  std::filesystem::remove(engine.dir() / "ps.sh");
  engine.answer("ps", "", "Cannot connect to the Docker daemon", 1);
  const auto unlisted = remove_engine_leftovers(names);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "its containers could not be listed: Cannot connect to the Docker daemon");
  EXPECT_TRUE(remove_engine_leftovers({}));
}

}  // namespace
}  // namespace zimbrel::core
