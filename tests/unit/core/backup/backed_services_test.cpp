/*
 * Checks how services recorded in a backup are matched against those the hub deploys now. Each
 * comparison takes a manifest entry, the deployable names, the hub's configuration and a lookup
 * that gives the image id for a host. The fixture supplies a small hub and a lookup answering from
 * a table, which also notes the hosts asked for, so the tests can check both the verdict and
 * whether the engine was questioned. The last tests cover the words for the verdicts and the
 * lookup built from image inspections.
 */
#include "core/backup/backed_services.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/lookups.hpp"

namespace zimbrel::core {
namespace {

using records::intern_service_name;
using records::ManifestService;

// An image_id of nullopt stands for a backup that recorded no build.
ManifestService backed(std::string_view id, std::string host, std::string image, std::optional<std::string> image_id) {
  return ManifestService{intern_service_name(id), std::move(host), std::move(image), std::move(image_id), {}, {}};
}

// A hub with one service of each kind that matters: pimsel can be deployed, wendle has an image
// but is disabled, and gryne is enabled without an image. GoogleTest builds a new fixture for each
// test, so changes to config_ do not carry over.
class BackedServices : public testing::Test {
 protected:
  BackedServices() {
    // Clears what the default options switched on, so that only the services set below can count
    // as deployed.
    for (auto& [name, block] : config_.services) {
      block.enabled = false;
      block.image.reset();
    }
    auto& pimsel = hub_service_by_name_mut(config_, "pimsel");
    pimsel.enabled = true;
    pimsel.host = "pimsel";
    pimsel.image = "yormund/pimsel:1.2";
    auto& wendle = hub_service_by_name_mut(config_, "wendle");
    wendle.enabled = false;
    wendle.image = "yormund/wendle:2";
    auto& gryne = hub_service_by_name_mut(config_, "gryne");
    gryne.enabled = true;  // no image
  }

  std::vector<records::ServiceName> deployable() const { return enabled_service_names(config_); }

  // Answers from a fixed table of hosts, counting the questions.
  HubImageIdOf lookup() {
    return [this](std::string_view host) -> std::optional<std::string> {
      // Noted before the search, so a question about an unknown host counts too.
      asked_.emplace_back(host);
      const auto found = engine_.find(std::string(host));
      // A host missing from the table and one listed without an id, like "nameless", give the same
      // answer.
      return found == engine_.end() ? std::nullopt : found->second;
    };
  }

  // Members are initialised before the constructor body runs, so the body edits a finished
  // configuration.
  records::HubConfig config_ = build_hub_config(default_hub_options());
  std::map<std::string, std::optional<std::string>> engine_{{"pimsel", "sha256:now"}, {"nameless", std::nullopt}};
  std::vector<std::string> asked_;
};

TEST_F(BackedServices, VerdictsFollowReferenceThenBuild) {
  struct Case {
    const char* what;
    ManifestService service;
    std::string hub_image;  // the hub's pimsel image
    ServiceMatch status;
    std::optional<std::string> hub_image_id;
  };
  // The reference is compared first and as plain text: 1.2 against 1.3 is DifferentTag even when
  // both builds are sha256:now. Only for equal references do the ids decide: equal gives Same,
  // sha256:then against sha256:now gives DifferentBuild, and if either is absent the result is
  // SameTag.
  const std::vector<Case> table{
      {"same reference and build", backed("pimsel", "pimsel", "yormund/pimsel:1.2", "sha256:now"), "yormund/pimsel:1.2",
       ServiceMatch::Same, "sha256:now"},
      {"another tag, equal builds", backed("pimsel", "pimsel", "yormund/pimsel:1.2", "sha256:now"),
       "yormund/pimsel:1.3", ServiceMatch::DifferentTag, "sha256:now"},
      {"another tag, no build recorded", backed("pimsel", "pimsel", "yormund/pimsel:1.2", std::nullopt),
       "yormund/pimsel:1.3", ServiceMatch::DifferentTag, "sha256:now"},
      {"another tag, the engine has no such image", backed("pimsel", "nameless", "yormund/pimsel:1.2", "sha256:x"),
       "yormund/pimsel:1.3", ServiceMatch::DifferentTag, std::nullopt},
      {"references compare as text", backed("pimsel", "pimsel", "pimsel:1.2", "sha256:now"), "yormund/pimsel:1.2",
       ServiceMatch::DifferentTag, "sha256:now"},
      {"no build recorded", backed("pimsel", "pimsel", "yormund/pimsel:1.2", std::nullopt), "yormund/pimsel:1.2",
       ServiceMatch::SameTag, "sha256:now"},
      {"another build", backed("pimsel", "pimsel", "yormund/pimsel:1.2", "sha256:then"), "yormund/pimsel:1.2",
       ServiceMatch::DifferentBuild, "sha256:now"},
      {"the engine has no such image", backed("pimsel", "nameless", "yormund/pimsel:1.2", "sha256:then"),
       "yormund/pimsel:1.2", ServiceMatch::SameTag, std::nullopt},
      {"the service moved to another host", backed("pimsel", "pimsel-old", "yormund/pimsel:1.2", "sha256:now"),
       "yormund/pimsel:1.2", ServiceMatch::SameTag, std::nullopt},
  };
  for (const auto& c : table) {
    hub_service_by_name_mut(config_, "pimsel").image = c.hub_image;
    // Emptied for each case, as the check below expects exactly one question.
    asked_.clear();
    const auto names = deployable();
    const BackupServiceRow row = compare_backed_up_service(c.service, names, config_, lookup());
    EXPECT_EQ(row.status, c.status) << c.what;
    EXPECT_EQ(row.hub_image, c.hub_image) << c.what;
    EXPECT_EQ(row.hub_image_id, c.hub_image_id) << c.what;
    // The question is about the host in the backup, not the hub's present one: "pimsel-old" is
    // asked for although the hub's service runs on "pimsel". It is asked even when the tags
    // already differ, because the row reports the id.
    EXPECT_EQ(asked_, std::vector<std::string>{c.service.host}) << c.what;
    EXPECT_EQ(row.id, c.service.id) << c.what;
    EXPECT_EQ(row.host, c.service.host) << c.what;
    EXPECT_EQ(row.image, c.service.image) << c.what;
    EXPECT_EQ(row.image_id, c.service.image_id) << c.what;
  }
}

TEST_F(BackedServices, ServicesTheHubDoesNotDeployAreMissing) {
  // Disabled, without an image, and not in the hub at all.
  for (const auto* id : {"wendle", "gryne", "field-notes"}) {
    asked_.clear();
    const auto names = deployable();
    const auto row = compare_backed_up_service(backed(id, id, "x/y:1", "sha256:now"), names, config_, lookup());
    EXPECT_EQ(row.status, ServiceMatch::Missing) << id;
    EXPECT_EQ(row.hub_image, std::nullopt) << id;
    EXPECT_EQ(row.hub_image_id, std::nullopt) << id;
    // With nothing to compare, the engine must not be asked, although the row keeps the image from
    // the backup.
    EXPECT_TRUE(asked_.empty()) << id;
    EXPECT_EQ(row.image, "x/y:1") << id;
  }
}

TEST_F(BackedServices, ABlockWithoutImageCountsAsMissingEvenWhenListed) {
  // gryne is listed by hand, so the verdict has to come from its missing image and not from its
  // absence in the names.
  const std::vector<records::ServiceName> names{intern_service_name("gryne")};
  const auto row = compare_backed_up_service(backed("gryne", "gryne", "g:1", "sha256:g"), names, config_, lookup());
  EXPECT_EQ(row.status, ServiceMatch::Missing);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(BackedServices, OneRowPerEntryInManifestOrder) {
  const auto names = deployable();
  EXPECT_TRUE(compare_backed_up_services({}, names, config_, lookup()).empty());
  // pimsel appears twice and gets two rows, each judged by its own image: 1.2 is Same, 1.1 is
  // DifferentTag.
  const std::vector<ManifestService> services{
      backed("wendle", "wendle", "yormund/wendle:2", std::nullopt),
      backed("pimsel", "pimsel", "yormund/pimsel:1.2", "sha256:now"),
      backed("pimsel", "pimsel", "yormund/pimsel:1.1", "sha256:now"),
  };
  const auto rows = compare_backed_up_services(services, names, config_, lookup());
  // ASSERT, because the lines below index into rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, ServiceMatch::Missing);
  EXPECT_EQ(rows[1].status, ServiceMatch::Same);
  EXPECT_EQ(rows[2].status, ServiceMatch::DifferentTag);
  EXPECT_EQ(rows[2].image, "yormund/pimsel:1.1");
}

TEST(BackedServiceWords, EachVerdictHasItsWord) {
  EXPECT_EQ(service_match_word(ServiceMatch::Same), "same");
  EXPECT_EQ(service_match_word(ServiceMatch::DifferentTag), "different tag");
  EXPECT_EQ(service_match_word(ServiceMatch::DifferentBuild), "different build");
  EXPECT_EQ(service_match_word(ServiceMatch::Missing), "MISSING");
  EXPECT_EQ(service_match_word(ServiceMatch::SameTag), "same tag");
}

TEST(BackedServiceLookup, TheFirstInspectionOfTheHostDecides) {
  // pimsel has two records, the first without an id. That first one decides, so the answer is
  // nullopt and not "sha256:later".
  const std::vector<ImageIdentity> inspections{
      {"pimsel", "p:1", false, std::nullopt, std::nullopt, {}},
      {"pimsel", "p:1", true, "sha256:later", std::nullopt, {}},
      {"wendle", "w:1", true, "sha256:w", std::nullopt, {}},
  };
  // The written return type hands out a reference to the id inside the record; without it the
  // lambda would return a copy.
  const auto id_of = [](const ImageIdentity& identity) -> const std::optional<std::string>& { return identity.id; };
  const auto image_id_for_host = record_text_by_name(inspections, id_of);
  EXPECT_EQ(image_id_for_host("wendle"), "sha256:w");
  EXPECT_EQ(image_id_for_host("pimsel"), std::nullopt);
  // Host names are matched with their case.
  EXPECT_EQ(image_id_for_host("Wendle"), std::nullopt);
  const std::vector<ImageIdentity> none;
  EXPECT_EQ(record_text_by_name(none, id_of)("wendle"), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
