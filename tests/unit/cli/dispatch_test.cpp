/*
 * Covers two ways from the command line to its output. The first parses arguments and runs the
 * selected command, checking by the error text that the intended handler was reached. The others
 * call the template functions directly and compare the JSON document, the listing and the name
 * lookup with the built-in templates, so a change to a template's wording, services or order has
 * to be repeated here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/dispatch.hpp"
#include "cli/templates_cmd.hpp"

namespace zimbrel::cli {
namespace {

// Goes through the real parser, so the spelling of commands and options is tested too. ADD_FAILURE
// is used because the ASSERT macros return without a value and cannot stand in a function that
// returns one.
CommandResult dispatch(const std::vector<std::string>& args) {
  auto read = read_command_line(args);
  if (!std::holds_alternative<Cli>(read)) {
    ADD_FAILURE() << ::testing::PrintToString(args) << " did not parse";
    return {};
  }
  return run_command(std::move(std::get<Cli>(read)));
}

// The hidden reporter command reaches its own handler, which needs the hub's credentials first.
TEST(Dispatch, HubReportWithoutCredentialsEndsNamingTheSeedFolder) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const std::filesystem::path seed =
      std::filesystem::temp_directory_path() / ("zimbrel-dispatch-seed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(seed);
  const auto result = dispatch({"hub-report", "--seed", seed.string(), "--state", (seed / "state").string()});
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would skip
  // the cleanup.
  std::filesystem::remove_all(seed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().alternate_text(),
            "no hub_credentials.json in " + seed.string() + " \u2014 has this hub been authorized?");
}

TEST(HubTemplates, JsonDocumentHasBothTemplatesInOrder) {
  const auto doc = hub_templates_document(core::hub_templates());
  // The comparison is on the dumped text with an indent of two, so the order of keys and services
  // counts as well as their values.
  EXPECT_EQ(doc.dump(2),
            R"([
  {
    "id": "default",
    "name": "Default",
    "description": "A lab hub: images, workflows, apps, a knowledge graph and language models",
    "services": [
      "tarrow",
      "pimsel",
      "wendle",
      "cobbard",
      "gryne",
      "zephran"
    ]
  },
  {
    "id": "personal",
    "name": "Personal",
    "description": "A hub for one person: financial accounts, mail, documents and a location timeline",
    "services": [
      "tarrow",
      "coffrel",
      "postrel",
      "pagerly",
      "wayfell"
    ]
  }
])");
}

TEST(HubTemplates, ListingMarksOnlyTheDefault) {
  // Stands in for terminal styling and makes each code visible in the text, so the test can tell
  // which parts are styled with 1 and which with 2.
  auto mark = [](std::string_view code, std::string_view text) { return "<" + std::string(code) + ">" + std::string(text) + "</>"; };
  EXPECT_EQ(hub_templates_listing(core::hub_templates(), mark),
            "\n"
            "  <1>default</><2>  (default)</>\n"
            "    A lab hub: images, workflows, apps, a knowledge graph and language models\n"
            "    <2>tarrow, pimsel, wendle, cobbard, gryne, zephran</>\n"
            "\n"
            "  <1>personal</>\n"
            "    A hub for one person: financial accounts, mail, documents and a location timeline\n"
            "    <2>tarrow, coffrel, postrel, pagerly, wayfell</>\n"
            "\n"
            "  <2>Create one with `zimbrel hub create --template <id>`.</>\n"
            "\n");
}

TEST(HubTemplates, LookupTrimsAndComparesExactly) {
  // Surrounding spaces are trimmed but case matters: "Personal" is the title, not the id, and
  // finds nothing. The ASSERT guards the dereference on the following line.
  ASSERT_TRUE(core::hub_template_by_name(" personal "));
  EXPECT_EQ(core::hub_template_by_name(" personal ")->title, "Personal");
  EXPECT_FALSE(core::hub_template_by_name("Personal"));
  EXPECT_EQ(core::hub_template_names(), (std::vector<std::string>{"default", "personal"}));
}

}  // namespace
}  // namespace zimbrel::cli
