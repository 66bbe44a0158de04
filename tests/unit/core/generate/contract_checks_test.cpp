/*
 * Checks how a hub's config is compared with the contracts its images give of themselves, and how
 * the exit of a describe run and the digests of two renderings are judged. The functions under
 * test take plain values and return a message, a list, an outcome or a flag, so the tests need
 * neither a container nor a hub folder to write to.
 */
#include "core/generate/contract_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using records::Description;
using records::HubConfig;
using ::testing::ElementsAre;
using testing::load_hub;

Description named(std::string name) {
  Description description;
  description.name = std::move(name);
  return description;
}

TEST(ImageNameMismatches, FirstServiceWhoseContractNamesAnotherOne) {
  const HubConfig config = load_hub("hub_full.yaml");
  EXPECT_EQ(image_name_mismatches(config, {}), std::nullopt);
  EXPECT_EQ(image_name_mismatches(config, {{"tarrow", named("  tarrow\t")}}), std::nullopt);
  // Two services have a wrong name here, but the message is about cobbard alone.
  EXPECT_EQ(image_name_mismatches(config, {{"cobbard", named("pimsel")}, {"zephran", named("gryne")}}),
            "`cobbard` would run yormund/cobbard:1, which says it is `pimsel` \u2014 a service runs under the name "
            "its image gives it.");
  // A service that is off is not checked.
  EXPECT_EQ(image_name_mismatches(config, {{"wendle", named("other")}}), std::nullopt);
}

TEST(UndescribedServices, IdentityServerFirstThenServicesInOrder) {
  HubConfig config = load_hub("hub_full.yaml");
  const auto all = undescribed_services(config, {});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "`ostel` (yormund/ostel:3)");
  EXPECT_EQ(all.at(1), "`tarrow` (yormund/tarrow:7)");
  EXPECT_EQ(std::ranges::count(all, std::string("`wendle` (yormund/wendle:1)")), 0);

  config.ostel->enabled = false;
  const auto without = undescribed_services(config, {{"tarrow", named("tarrow")}});
  // Two entries fewer: ostel is off, and tarrow now has a description.
  EXPECT_EQ(without.size(), all.size() - 2);
  EXPECT_EQ(without.front(), "`cobbard` (yormund/cobbard:1)");
}

TEST(ClassifyDescribeExit, ExitCodesDecide) {
  auto described = classify_describe_exit(true, 0, " {\"contract\": 2}\n", "noise");
  ASSERT_TRUE(std::holds_alternative<DescribeOutcome::Described>(described.value));
  EXPECT_EQ(std::get<DescribeOutcome::Described>(described.value).output, " {\"contract\": 2}\n");

  auto nothing = classify_describe_exit(true, 78, "", "");
  ASSERT_TRUE(std::holds_alternative<DescribeOutcome::NothingDescribed>(nothing.value));
  EXPECT_EQ(std::get<DescribeOutcome::NothingDescribed>(nothing.value).said, "");

  // A process that did not exit by itself counts as failed whatever its code, so 0 and 78 mean
  // something only together with `exited`. What it said is trimmed, unlike the described output
  // above.
  for (auto [exited, code] : {std::pair{true, 2}, std::pair{false, 0}, std::pair{false, 78}}) {
    auto failed = classify_describe_exit(exited, code, "out", "  it broke \n");
    ASSERT_TRUE(std::holds_alternative<DescribeOutcome::Failed>(failed.value)) << code;
    EXPECT_EQ(std::get<DescribeOutcome::Failed>(failed.value).said, "it broke");
  }
}

Description tarrow_with_runner(std::string image_template) {
  Description description = named("tarrow");
  // `other` stands first with a different image, so the check has to find `ricker` by name and not
  // take the first sidecar.
  description.sidecars.push_back(records::Sidecar{"other", "nothing/{tag}", "", false});
  description.sidecars.push_back(records::Sidecar{"ricker", std::move(image_template), "", false});
  return description;
}

TEST(SidecarImageWarnings, RunnerImageComparedWithoutDigests) {
  HubConfig config = load_hub("hub_full.yaml");
  config.ricker_image.reset();  // derived: yormund/tarrow-ricker:7
  // The template is filled from tarrow's own image, yormund/tarrow:7, so
  // `{repository}-ricker:{tag}` gives yormund/tarrow-ricker:7, the same as the derived image.
  EXPECT_EQ(sidecar_image_warnings(config, {{"tarrow", tarrow_with_runner("{repository}-ricker:{tag}")}}),
            std::nullopt);
  EXPECT_EQ(sidecar_image_warnings(config, {{"tarrow", tarrow_with_runner("{repository}-ricker:{tag}@sha256:1")}}),
            std::nullopt);
  EXPECT_EQ(sidecar_image_warnings(config, {{"tarrow", tarrow_with_runner("yormund/ricker:{tag}")}}),
            (std::pair<std::string, std::string>{
                "tarrow", "its image is released with `yormund/ricker:7` beside it, but this hub would run "
                          "`yormund/tarrow-ricker:7`"}));
  EXPECT_EQ(sidecar_image_warnings(config, {}), std::nullopt);

  // An image set in the config is the hub's own choice: tag 1 against a released tag 7 gives no
  // warning.
  config.ricker_image = "yormund/ricker:1";
  EXPECT_EQ(sidecar_image_warnings(config, {{"tarrow", tarrow_with_runner("yormund/ricker:{tag}")}}), std::nullopt);
}

TEST(NextRecatalogueFlag, HostListsAndTheRest) {
  // The digest that stands for no hosts: an empty mapping, rendered and hashed.
  const std::string empty_hosts = sha256_hex(render_document_yaml(records::YamlNode::mapping()));
  const records::Rendering previous{"f", "c", std::string("h"), std::string("a")};
  struct Case {
    const char* name;
    std::string hosts;
    std::string apart;
    std::optional<bool> current;
    std::optional<bool> expected;
  };
  // The outcomes are those of two steps in a row: changed hosts turn an absent flag into true,
  // then a changed rest turns a present flag into false. With both changed, absent becomes true
  // and then false; with only the rest changed, it stays absent.
  for (const Case& c : {
           Case{"nothing changed", "h", "a", true, true},
           Case{"rest changed, pending", "h", "b", true, false},
           Case{"rest changed, false", "h", "b", false, false},
           Case{"rest changed, absent", "h", "b", std::nullopt, std::nullopt},
           Case{"hosts changed, pending", "i", "a", true, true},
           Case{"hosts changed, false", "i", "a", false, false},
           Case{"hosts changed, absent", "i", "a", std::nullopt, true},
           Case{"both changed", "i", "b", true, false},
           Case{"both changed, absent", "i", "b", std::nullopt, false},
       }) {
    EXPECT_EQ(next_recatalogue_flag(previous, c.hosts, c.apart, c.current), c.expected) << c.name;
  }
  // With no earlier rendering to compare with, the flag is handed back as it was.
  EXPECT_EQ(next_recatalogue_flag(std::nullopt, "i", "b", std::nullopt), std::nullopt);
  EXPECT_EQ(next_recatalogue_flag(std::nullopt, "i", "b", true), true);
  // A first record without digests: peers that host nothing count as unchanged hosts, a missing
  // rest digest as changed.
  const records::Rendering first{"f", "c", std::nullopt, std::nullopt};
  EXPECT_EQ(next_recatalogue_flag(first, empty_hosts, "a", true), false);
  EXPECT_EQ(next_recatalogue_flag(first, "i", "a", std::nullopt), false);
}

}  // namespace
}  // namespace zimbrel::core
