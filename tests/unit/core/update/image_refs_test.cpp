#include "core/update/image_refs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/generate/lock_records.hpp"

namespace zimbrel::core {
namespace {

using Opt = std::optional<std::string>;

TEST(ImageReferences, TagAndDigestParts) {
  struct Case {
    std::string reference;
    Opt tag;
    Opt digest;
  };
  const Case cases[] = {
      {"yormund/tarrow:3", "3", std::nullopt},
      {"yormund/tarrow:3@sha256:abc", "3", "sha256:abc"},
      {"localhost:5000/app", std::nullopt, std::nullopt},
      {"localhost:5000/app:1.2", "1.2", std::nullopt},
      {"app@sha256:x:y", std::nullopt, "sha256:x:y"},
      {"app:", "", std::nullopt},
      {"busybox", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_reference_tag(c.reference), c.tag) << c.reference;
    EXPECT_EQ(digest_part(c.reference), c.digest) << c.reference;
  }
  EXPECT_EQ(digest_of_repo_digest("registry/app@sha256:1@sha256:2"), "sha256:2");
  EXPECT_EQ(digest_of_repo_digest("no-at-sign"), "no-at-sign");
}

TEST(ImageReferences, NumericTags) {
  EXPECT_EQ(numeric_tag_value("+12"), 12u);
  EXPECT_EQ(numeric_tag_value("18446744073709551615"), UINT64_MAX);
  for (const char* tag : {"", "+", "-", "-1", "1.0", "18446744073709551616", "++1", "latest"})
    EXPECT_EQ(numeric_tag_value(tag), std::nullopt) << tag;

  const std::vector<std::string> tags = {"2", "4", "latest", "12", "12.1"};
  EXPECT_EQ(newest_numeric_tag_above("3", tags), "12");
  EXPECT_EQ(newest_numeric_tag_above("3.1", tags), std::nullopt);
  EXPECT_EQ(newest_numeric_tag_above("12", tags), std::nullopt);
  // Equal values: the later one in the list wins, as the registry wrote it.
  EXPECT_EQ(newest_numeric_tag_above("3", std::vector<std::string>{"10", "010", "9"}), "010");
}

TEST(ImageReferences, NewestTagOfTheSameLine) {
  struct Case {
    std::string current;
    std::vector<std::string> tags;
    Opt expected;
  };
  const Case cases[] = {
      {"2.3.1", {"2.3.0", "2.4.0", "2.10.1", "3.0.0", "2.11.0-alpine"}, "2.10.1"},
      {"8.10.1-alpine", {"8.11.0", "8.12.0-alpine", "9.0.0-alpine"}, "8.12.0-alpine"},
      {"2.9", {"3.0"}, std::nullopt},
      {"2.3", {"v2.10", "2.3.0"}, "2.3.0"},
      {"latest", {"1.0"}, std::nullopt},
      {"2.0", {"2.1", "2.1.0", "2.1"}, "2.1.0"},
      {"2.0", {"2.1", "2.1"}, "2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(newest_matching_tag(c.current, c.tags), c.expected) << c.current;
}

TEST(ImageReferences, VersionComparisons) {
  struct Case {
    std::string version;
    std::string minimum;
    bool at_least;
  };
  const Case cases[] = {
      {"v1.2.0", "1.2", true},  {"1.2", "1.2.0", false}, {" vv2 ", "1.9.9", true}, {"x1", "", true},
      {"x1", "0", false},       {"1.10", "1.9", true},   {"1.2+7", "1.2.7", true}, {"1.2-rc1", "1.2.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(version_at_least(c.version, c.minimum), c.at_least) << c.version;

  struct Newer {
    std::string candidate;
    std::string current;
    bool newer;
  };
  const Newer newer[] = {
      {"1.10", "1.9", true},   {"1.9", "1.10", false},  {"1.2.0", "1.2", true}, {"1.2", "1.2.0", false},
      {"v2", "1.9.9", true},   {"1.2", "v1.2", false},  {"x1", "", false},      {"1", "x1", true},
      {"1.2+7", "1.2.6", true}, {"1.2-rc1", "1.2.0", false},
  };
  for (const Newer& n : newer)
    EXPECT_EQ(is_newer_version(n.candidate, n.current), n.newer) << n.candidate << " over " << n.current;

  struct Requirement {
    std::string version;
    std::string requirement;
    bool holds;
  };
  const Requirement requirements[] = {
      {"2.4.1", ">=2.0, <3", true},  {"3.0.0", ">=2.0, <3", false}, {"2.4.1", "==2", true},
      {"12.0", "==2", false},        {"2.4", "<=2.4", true},        {"2.4.1", "<= 2.4", false},
      {"1.0", "~1.0, >0.5", true},   {"1.0", "", true},             {"v2", ">v1", true},
      {"1.0", ">=1.0,,<1.0", false},
  };
  for (const Requirement& r : requirements)
    EXPECT_EQ(version_satisfies_requirement(r.version, r.requirement), r.holds) << r.version << " " << r.requirement;
}

TEST(ImageReferences, FirstUnmetRequirementInNameOrder) {
  records::Description contract;
  EXPECT_EQ(unmet_version_requirements(contract, {{"tarrow", "1.0"}}), std::nullopt);
  contract.requirements = {{"wendle", ">=4"}, {"tarrow", ">=7"}, {"absent", ">=1"}};
  EXPECT_EQ(unmet_version_requirements(contract, {{"tarrow", "7.1"}, {"wendle", "4.0"}}), std::nullopt);
  EXPECT_EQ(unmet_version_requirements(contract, {{"tarrow", "6.9"}, {"wendle", "3"}}),
            "it needs `tarrow` >=7, and this hub would run `tarrow` 6.9 beside it");
  EXPECT_EQ(unmet_version_requirements(contract, {{"wendle", "3"}}),
            "it needs `wendle` >=4, and this hub would run `wendle` 3 beside it");
}

records::ServiceBlock block(std::string host, std::optional<std::string> image, bool enabled = true) {
  records::ServiceBlock b;
  b.host = std::move(host);
  b.image = std::move(image);
  b.enabled = enabled;
  return b;
}

TEST(ImageReferences, CatalogueReleaseChecks) {
  records::HubConfig config;
  const std::string tarrow_image(*catalogue_default_image("tarrow"));  // yormund/tarrow:7
  config.services.emplace(intern_service_name("tarrow"), block("tarrow", "yormund/tarrow:3"));
  config.services.emplace(intern_service_name("pimsel"), block("pimsel-host", "yormund/pimsel:latest"));
  config.services.emplace(intern_service_name("wendle"), block("wendle", "someone/wendle:1"));
  config.services.emplace(intern_service_name("gryne"), block("gryne", std::nullopt));
  config.services.emplace(intern_service_name("custom"), block("custom", "me/custom:1"));
  const std::string cobbard_image(*catalogue_default_image("cobbard"));
  config.services.emplace(intern_service_name("cobbard"),
                          block("cobbard", cobbard_image.substr(0, cobbard_image.rfind(':')) + ":latest"));

  // In ascending name order, not the catalogue's (tarrow, pimsel, wendle, cobbard, …).
  const auto below = services_below_catalogue_release(config);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(below, (std::vector<Pair>{{"cobbard", cobbard_image},
                                      {"pimsel-host", std::string(*catalogue_default_image("pimsel"))},
                                      {"tarrow", tarrow_image}}));

  // Another repository is never raised, so it is reported; a service without a catalogue entry is not.
  EXPECT_EQ(unraisable_service_image(config, "wendle"),
            (std::pair<std::string, std::string>{"wendle", "someone/wendle:1"}));
  EXPECT_EQ(unraisable_service_image(config, "tarrow"), std::nullopt);
  EXPECT_EQ(unraisable_service_image(config, "custom"), std::nullopt);
  EXPECT_EQ(unraisable_service_image(config, "gryne"), std::nullopt);
  EXPECT_THROW(static_cast<void>(unraisable_service_image(config, "nope")), std::logic_error);
}

TEST(ImageReferences, ContainersThatAreNotTheHubs) {
  records::HubConfig config;
  config.services.emplace(intern_service_name("tarrow"), block("tasks", "yormund/tarrow:7"));
  config.services.emplace(intern_service_name("pimsel"), block("pimsel", "yormund/pimsel:7", false));
  config.reporter = records::ReporterBlock{false, "reporter", "r", "v"};
  EXPECT_EQ(companion_owner_host(config, "tasks-ricker"), "tasks");
  EXPECT_EQ(companion_owner_host(config, "tarrow-ricker"), std::nullopt);
  struct Case {
    std::string name;
    bool foreign;
  };
  const Case cases[] = {{"reporter", false}, {"tasks-ricker", false}, {"tasks", false},
                        {"pimsel", true},    {"tarrow", true},        {"db", true}};
  for (const Case& c : cases) EXPECT_EQ(names_no_hub_container(config, c.name), c.foreign) << c.name;
  hub_service_by_name_mut(config, "tarrow").image.reset();
  EXPECT_TRUE(names_no_hub_container(config, "tasks-ricker"));
}

TEST(ImageReferences, BackupsFolderAndOutputTail) {
  EXPECT_EQ(default_backups_folder("/srv/hubs/lab"), std::filesystem::path("/srv/hubs/zimbrel-backups"));
  EXPECT_EQ(default_backups_folder("/srv/hubs/lab/"), std::filesystem::path("/srv/hubs/zimbrel-backups"));
  EXPECT_EQ(default_backups_folder("/lab"), std::filesystem::path("/zimbrel-backups"));
  EXPECT_EQ(default_backups_folder("/"), std::nullopt);

  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
  std::string expected;
  for (int i = 19; i <= 30; ++i) expected += (i > 19 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(last_twelve_lines(thirty), expected);
  EXPECT_EQ(last_twelve_lines(""), "");
  EXPECT_EQ(last_twelve_lines("a\n\nb"), "a\n\nb");
}

}  // namespace
}  // namespace zimbrel::core
