#include "core/update/apply.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zimbrel::core
