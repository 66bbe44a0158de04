/*
 * Checks, from a table of per-service overrides, when a set of service sources requires git. One
 * source that needs it is enough for the whole map, whatever the other services use.
 */
#include "cli/create_options.hpp"

#include <gtest/gtest.h>

using namespace zimbrel::cli;
using zimbrel::records::intern_service_name;

namespace {

// Sets the source and leaves the other settings at their defaults, so a row's result depends on
// the source alone.
ServiceOverrides from(ServiceSource source) {
  ServiceOverrides entry;
  entry.source = std::move(source);
  return entry;
}

TEST(SourcesNeedingGit, CheckoutsNeedItFoldersDoNot) {
  ServiceOverrides debug_only;
  debug_only.debug = true;
  struct Case {
    const char* name;
    ServiceOverridesMap overrides;
    bool needs_git;
  };
  const auto pimsel = intern_service_name("pimsel");
  const auto wendle = intern_service_name("wendle");
  // The kind of source does not settle it: a repository given as an absolute local path needs no
  // git, while an https or scp-like address does. An override that sets debug but has no source
  // counts as needing none.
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
