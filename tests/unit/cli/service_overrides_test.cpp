/*
 * Checks how the flags and the environment of a create command turn into services, images and
 * sources. The tests call the parsing functions directly, mostly through tables that pair an input
 * with its result or with the error a user reads. One test decides whether a set of sources needs
 * git, one parses image pairs, one checks flags against the services of a hub and follows the
 * result into the stored choices, and the last picks the services of a new hub.
 */
#include "cli/service_overrides.hpp"
#include "support/map_environment.hpp"

#include <gtest/gtest.h>

using namespace zimbrel::cli;
using zimbrel::records::intern_service_name;

namespace {

// An entry whose other fields keep their defaults, so that the source alone decides the result.
ServiceOverrides from(ServiceSource source) {
  ServiceOverrides entry;
  entry.source = std::move(source);
  return entry;
}

TEST(SourcesNeedingGit, CheckoutsNeedItFoldersDoNot) {
  // An entry without a source: the map is not empty, but there is nothing to fetch.
  ServiceOverrides debug_only;
  debug_only.debug = true;
  struct Case {
    const char* name;
    ServiceOverridesMap overrides;
    bool needs_git;
  };
  const auto pimsel = intern_service_name("pimsel");
  const auto wendle = intern_service_name("wendle");
  const Case cases[] = {
      {"nothing", {}, false},
      {"no source at all", {{pimsel, debug_only}}, false},
      {"folders only", {{pimsel, from(source::Folder{"/src/pimsel"})}, {wendle, from(source::Folder{"/src/wendle"})}},
       false},
      {"image checkout", {{pimsel, from(source::ImageCheckout{})}}, true},
      {"image checkout on a branch", {{pimsel, from(source::ImageCheckout{"next"})}}, true},
      {"remote repository", {{pimsel, from(source::Repository{"https://git.example/p.git", std::nullopt})}}, true},
      {"scp-like repository", {{pimsel, from(source::Repository{"git@git.example:p.git", "main"})}}, true},
      {"repository in an absolute local folder", {{pimsel, from(source::Repository{"/srv/git/p", std::nullopt})}},
       false},
      {"one repository among folders",
       {{pimsel, from(source::Folder{"/src/pimsel"})},
        {wendle, from(source::Repository{"https://git.example/w.git", std::nullopt})}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(any_source_needs_git(c.overrides), c.needs_git) << c.name;
}

}  // namespace

namespace {

using zimbrel::platform::MapEnvironment;

TEST(ImageOverrideTexts, ImagesEnvironmentAndPairs) {
  // The text is split at commas, empty pieces are dropped, and blanks go from the ends and from
  // around the `=`, which leaves the single pair `pimsel` and `my/pimsel:9`.
  MapEnvironment env{{"ZIMBREL_IMAGES", " , ,  pimsel =  my/pimsel:9  "}};
  auto images = read_images_env(env);
  ASSERT_TRUE(images) << images.error().alternate_text();
  EXPECT_EQ(*images, (zimbrel::core::ImageMap{{"pimsel", "my/pimsel:9"}}));

  MapEnvironment bad{{"ZIMBREL_IMAGES", "tarrow"}};
  auto refused = read_images_env(bad);
  ASSERT_FALSE(refused);
  // The variable goes through the same pair parser as the flag, so the message speaks of
  // `--image`; the part in front tells the user that the text came from the environment.
  EXPECT_EQ(refused.error().alternate_text(),
            "reading ZIMBREL_IMAGES: --image tarrow: expected SERVICE=IMAGE, e.g. tarrow=yormund/tarrow:1.2.3");
  // An empty image, an empty name and a missing `=` are all refused with the same message, which
  // repeats the text as given.
  for (const char* text : {"pimsel=", "=my/pimsel:1", "pimsel"}) {
    auto pair = next_service_image_pair(text);
    ASSERT_FALSE(pair) << text;
    EXPECT_EQ(pair.error().top(), std::string("--image ") + text + ": expected SERVICE=IMAGE, e.g. tarrow=yormund/tarrow:1.2.3");
  }
  EXPECT_EQ(split_trimmed_nonempty(" a ,, b,", ','), (std::vector<std::string>{"a", "b"}));
}

// The hub runs pimsel and wendle only. Debugging cobbard is refused with a hint to add it, but
// tarrow is accepted although the hub's list doesn't have it. `--ollama` is an option of zephran
// and so needs that service in the hub. Names keep their letter case, so `Pimsel` is unknown.
TEST(ServiceFlags, NamesCheckedAgainstTheHub) {
  const std::vector<ServiceName> hub{intern_service_name("pimsel"), intern_service_name("wendle")};
  struct Case {
    std::vector<std::string> from_source;
    std::vector<std::string> debug;
    std::optional<std::string> ollama;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, {"tarrow"}, std::nullopt, ""},
      {{}, {"cobbard"}, std::nullopt, "--debug cobbard: this hub does not run cobbard \u2014 add it to --services"},
      {{}, {"Pimsel"}, std::nullopt, "unknown service `Pimsel`"},
      {{}, {}, "local", "--ollama zephran: this hub does not run zephran"},
      {{"pimsel="}, {}, std::nullopt, "--from-source pimsel=: expected a repository or a folder after `=`"},
      {{"pimsel=./no-such-folder-here"}, {}, std::nullopt,
       "--from-source pimsel=./no-such-folder-here: there is no folder at ./no-such-folder-here"},
      {{"pimsel@dev"}, {}, std::nullopt, ""},
      {{"wendle=https://code.example/me/wendle.git@topic"}, {}, std::nullopt, ""},
      {{"pimsel@bad branch"}, {}, std::nullopt, "`bad branch` is not a branch name git would accept (for pimsel)"},
  };
  for (const Case& c : cases) {
    CreateArgs args;
    args.from_source = c.from_source;
    args.debug = c.debug;
    args.ollama = c.ollama;
    auto overrides = service_overrides_from_flags(args, hub, MapEnvironment{});
    if (c.error.empty()) {
      EXPECT_TRUE(overrides) << overrides.error().alternate_text();
    } else {
      ASSERT_FALSE(overrides) << c.error;
      // A search and not a comparison, as the full text may carry more context around the part
      // that matters.
      EXPECT_NE(overrides.error().alternate_text().find(c.error), std::string::npos) << overrides.error().alternate_text();
    }
  }

  CreateArgs args;
  args.from_source = {"pimsel@dev", "wendle=git@code.example:me/wendle.git@topic"};
  auto overrides = service_overrides_from_flags(args, hub, MapEnvironment{});
  ASSERT_TRUE(overrides);
  const auto choices = service_choices_from_overrides(*overrides);
  EXPECT_EQ(choices.at("pimsel").branch, "dev");
  // `pimsel@dev` names a branch but no place, so no location is stored.
  EXPECT_FALSE(choices.at("pimsel").location);
  EXPECT_EQ(choices.at("wendle").location, "git@code.example:me/wendle.git");
  EXPECT_EQ(choices.at("wendle").branch, "topic");
  EXPECT_TRUE(choices.at("wendle").from_source);
}

TEST(ServicesForCreate, TemplateServicesOrImages) {
  CreateArgs args;
  auto defaults = hub_services_for_create(args, std::nullopt);
  ASSERT_TRUE(defaults);
  // With neither a services flag nor a list from images, the default set is used.
  EXPECT_EQ(defaults->size(), 6u);
  args.services = std::vector<std::string>{"pimsel", "nothing"};
  auto unknown = hub_services_for_create(args, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().top().find("unknown service `nothing`"), std::string::npos);
  // Names are the catalogue's, blanks around them trimmed and letter case kept.
  struct Named {
    std::vector<std::string> given;
    std::optional<std::vector<std::string>> names;  // none: refused
  };
  // Repeated names are kept, in the order given: `pimsel` twice stays twice. Blanks are trimmed at
  // the ends only, so `wen dle` is refused.
  const Named named[] = {
      {{" wendle ", "pimsel", "pimsel"}, std::vector<std::string>{"wendle", "pimsel", "pimsel"}},
      {{"\tcobbard"}, std::vector<std::string>{"cobbard"}},
      {{"Wendle"}, std::nullopt},
      {{"wen dle"}, std::nullopt},
  };
  for (const auto& c : named) {
    args.services = c.given;
    auto got = hub_services_for_create(args, std::nullopt);
    SCOPED_TRACE(::testing::PrintToString(c.given));
    ASSERT_EQ(got.has_value(), c.names.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (const ServiceName name : *got) texts.emplace_back(name.text());
    EXPECT_EQ(texts, *c.names);
  }
  const std::vector<ServiceName> images{intern_service_name("wendle")};
  // `args.services` still holds `wen dle` from the last case, which is refused on its own. The
  // result shows that a list from images is used in place of the flag.
  EXPECT_EQ(*hub_services_for_create(args, images), images);
  // With false as the first argument nothing is asked: a missing value is an error that names the
  // flag to pass, and a given value comes back as it is.
  EXPECT_EQ(ask_text(false, "Hub identifier", "--identifier", std::nullopt).error().top(),
            "no value for Hub identifier \u2014 pass --identifier");
  EXPECT_EQ(*ask_text(false, "Coordination server", "--server", std::string("https://x")), "https://x");
}

}  // namespace
