/*
 * Checks how a hub's services and planned changes to them become list rows, JSON and summary rows.
 * No hub has to run: configs, plans and requests are built in memory and passed to the conversion
 * functions.
 */
#include "cli/hub_services_cmd.hpp"

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"

namespace zimbrel::cli {
namespace {

using records::ServiceListRow;

std::vector<ServiceName> names(std::initializer_list<std::string_view> texts) {
  std::vector<ServiceName> out;
  for (auto text : texts) out.push_back(records::intern_service_name(text));
  return out;
}

// Of the 14 rows, 0 to 11 are the catalogue and the last two are the hub's own, sorted by name:
// aa_no_image comes before zz_own though it was added later.
TEST(HubServiceList, CatalogueFirstThenTheHubsOwnWithTheirStates) {
  auto config = core::build_hub_config(core::default_hub_options());
  core::disable_hub_service(config, "wendle");  // off, its data kept
  // Setting an image is enough for this service to run: no enable call follows, and its row reads
  // running.
  core::set_service_image(config, "zz_own", "registry.test/own:1");
  core::enable_hub_service(config, "aa_no_image");  // enabled, but with no image it does not run
  const auto rows = hub_service_list(config);

  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0], (ServiceListRow{"Tarrow", "tarrow", "running", false}));
  EXPECT_EQ(rows[2], (ServiceListRow{"Wendle", "wendle", "kept", false}));
  EXPECT_EQ(rows[5], (ServiceListRow{"Voskel", "voskel", "off", false}));
  EXPECT_EQ(rows[7], (ServiceListRow{"Lumbry", "lumbry", "off", true}));
  EXPECT_EQ(rows[12], (ServiceListRow{"aa_no_image", "aa_no_image", "off", false}));
  EXPECT_EQ(rows[13], (ServiceListRow{"zz_own", "zz_own", "running", false}));
}

TEST(HubServiceList, JsonHasTheRawWordsUnderTheirKeys) {
  const std::vector<ServiceListRow> rows{{"Wendle", "wendle", "kept", false}, {"Lumbry", "lumbry", "off", true}};
  EXPECT_EQ(records::write_service_list_json(rows).dump(2), R"([
  {
    "id": "wendle",
    "name": "Wendle",
    "state": "kept",
    "experimental": false
  },
  {
    "id": "lumbry",
    "name": "Lumbry",
    "state": "off",
    "experimental": true
  }
])");
}

// A list without names gives no row: the first plan adds nothing and has nothing unchanged, so two
// rows come out, then four once those lists are filled. Row order is fixed and does not follow the
// order of filling.
TEST(ChangeSummaryRows, OnlyRowsWithNamesAndAlwaysAfterwards) {
  core::ServicePlan plan;
  plan.to_remove = names({"cobbard", "wendle"});
  plan.after = names({"pimsel", "tarrow"});
  EXPECT_EQ(change_summary_rows(plan),
            (std::vector<Row>{{"removing", "cobbard, wendle"}, {"afterwards", "pimsel, tarrow"}}));
  plan.to_add = names({"voskel"});
  plan.unchanged = names({"gryne"});
  EXPECT_EQ(change_summary_rows(plan), (std::vector<Row>{{"adding", "voskel"},
                                                         {"removing", "cobbard, wendle"},
                                                         {"already so", "gryne"},
                                                         {"afterwards", "pimsel, tarrow"}}));
}

TEST(ServiceChangeOf, RemovalCarriesNoImages) {
  ServiceChangeRequest request;
  request.services = names({"pimsel"});
  request.images.emplace(records::intern_service_name("own"), "registry.test/own:1");
  EXPECT_EQ(service_change_of(request).add, names({"pimsel"}));
  EXPECT_EQ(service_change_of(request).images.size(), 1u);
  // This one flag decides whether the same services land in add or in remove.
  request.remove = true;
  request.images.clear();
  const auto change = service_change_of(request);
  EXPECT_TRUE(change.add.empty());
  EXPECT_EQ(change.remove, names({"pimsel"}));
}

}  // namespace
}  // namespace zimbrel::cli
