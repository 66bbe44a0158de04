#include "core/update/apply.hpp"

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/generate/lock_records.hpp"

#include <map>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using Names = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UpdateLists, NamesWithMappedValuesFollowTheEntriesAndSkipNamesWithoutImage) {
  const std::vector<UpdateEntry> entries = {{"tarrow", {"tarrow-ricker"}}, {"pimsel", {}}, {"gone", {}}};
  const std::map<std::string, std::string> images = {
      {"pimsel", "p:8"}, {"tarrow", "t:8"}, {"tarrow-ricker", "t:8-ricker"}, {"db", "v:1"}};
  EXPECT_EQ(names_with_mapped_values(entries, images),
            (Pairs{{"tarrow", "t:8"}, {"tarrow-ricker", "t:8-ricker"}, {"pimsel", "p:8"}}));
}

TEST(UpdateLists, DropExcludedServicesLeavesPinnedPlannedAndHeld) {
  const Pairs entries = {{"db", "v:1"}, {"redis", "r:8"}, {"pimsel", "p:8"}, {"gateway", "c:2"}, {"wendle", "w:4"}};
  const std::map<std::string, records::Pin> pins = {{"db", {"v:1", "sha256:1"}}};
  const Pairs planned = {{"pimsel", "p:8"}};
  const Pairs held = {{"wendle", "a reason"}};
  EXPECT_EQ(drop_excluded_services(entries, pins, planned, held), (Pairs{{"redis", "r:8"}, {"gateway", "c:2"}}));
}

TEST(UpdateLists, SmallListHelpers) {
  EXPECT_EQ(config_file_paths(Names{"Caddyfile", "pimsel.yaml"}), (Names{"configs/Caddyfile", "configs/pimsel.yaml"}));
  EXPECT_EQ(names_not_in_list(Names{"a", "b", "c", "b"}, Names{"b"}), (Names{"a", "c"}));
  EXPECT_EQ(names_not_in_list(Names{}, Names{"b"}), Names{});
}

TEST(KeepHeldImages, AHeldServiceAndItsCompanionsGoBackToWhatTheyRunTheOthersMove) {
  records::HubConfig original = build_hub_config(default_hub_options());
  const std::string tarrow = hub_service_by_name(original, "tarrow").host;
  const std::string pimsel = hub_service_by_name(original, "pimsel").host;
  const auto companions = companion_containers(original, tarrow);
  ASSERT_FALSE(companions.empty()) << "the task service runs its periodic runner beside it";
  std::map<std::string, std::string> before;
  for (const auto& container : hub_container_images(original)) before.emplace(container.host, container.image);

  records::HubConfig config = original;
  std::vector<std::string> moved = {tarrow, pimsel, "db"};
  moved.insert(moved.end(), companions.begin(), companions.end());
  for (const auto& host : moved) set_container_image(config, host, "moved/" + host + ":99");
  keep_held_images(config, original, Pairs{{tarrow, "its release asks for a newer task service"}});

  std::map<std::string, std::string> after;
  for (const auto& container : hub_container_images(config)) after.emplace(container.host, container.image);
  EXPECT_EQ(after.at(tarrow), before.at(tarrow));
  for (const auto& companion : companions) EXPECT_EQ(after.at(companion), before.at(companion)) << companion;
  EXPECT_EQ(after.at(pimsel), "moved/" + pimsel + ":99");
  EXPECT_EQ(after.at("db"), "moved/db:99");
}

}  // namespace
}  // namespace zimbrel::core
