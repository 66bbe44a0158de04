/*
 * Checks the functions that turn services, image updates and jobs into two-column rows or single
 * lines, along with the small lookups that commands share. Colours are chosen while the rows are
 * being built, so coloured cases run inside on_terminal, which puts a terminal on standard error
 * first and then passes the second column through terminal_text as a table would. The other cases
 * compare plain text and need no such setup, except one that captures a pipe to show the same
 * words without colour.
 */
#include "cli/rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/state/lock_file.hpp"
#include "records/service_name.hpp"
#include "unit/platform/capture.hpp"

using zimbrel::testing::CapturedStream;
using Kind = zimbrel::testing::CapturedStream::Kind;
namespace cli = zimbrel::cli;
using cli::Row;

namespace {

// Runs `body` with standard error on a terminal, so that paint colours; answers its rows as the
// table writes their second column there.
template <class F>
std::vector<Row> on_terminal(F&& body) {
  CapturedStream err(STDERR_FILENO, Kind::Terminal);
  // The rows have to be built while the capture is in place; built earlier, they would be coloured
  // for whatever standard error was before.
  std::vector<Row> rows = body();
  for (auto& row : rows) row.second = cli::terminal_text(row.second);
  // Ends the capture. What was written meanwhile is ignored, since the rows themselves are the
  // result.
  err.finish();
  return rows;
}

// The state "kept" is shown as "off" with a note that its data remains. Running is bold, a plain
// off is dim, and the experimental mark appears just for the entry whose flag is set.
TEST(ServiceRows, StateWordsAndTheExperimentalMark) {
  const std::vector<cli::ServiceListEntry> entries{
      {"tarrow", "running", false}, {"wendle", "kept", true}, {"gryne", "off", false}};
  auto rows = on_terminal([&] { return cli::service_list_rows(entries); });
  EXPECT_EQ(rows, (std::vector<Row>{{"tarrow", "\x1b[1mrunning\x1b[0m"},
                                    {"wendle", "off \u2014 data kept\x1b[2m  (experimental)\x1b[0m"},
                                    {"gryne", "\x1b[2moff\x1b[0m"}}));
  // On a pipe the colour codes disappear and the words, with the two blanks before the mark, stay
  // the same.
  CapturedStream err(STDERR_FILENO, Kind::Pipe);
  EXPECT_EQ(cli::service_list_rows(entries)[1].second, "off \u2014 data kept  (experimental)");
}

// The running list is looked at by name, then the configuration: a retained block gives "kept",
// anything else "off". tarrow is running although the configuration has no block for it.
TEST(ServiceRows, StateWordOfEachSelectedService) {
  zimbrel::records::HubConfig config;
  zimbrel::records::ServiceBlock kept;
  kept.retained = true;
  config.services.emplace(zimbrel::records::intern_service_name("wendle"), kept);
  config.services.emplace(zimbrel::records::intern_service_name("gryne"), zimbrel::records::ServiceBlock{});
  const std::vector<cli::ServiceSelection> services{
      {"tarrow", true}, {"wendle", true}, {"gryne", true}, {"lumbry", true}, {"postrel", false}};
  // "Gryne" differs from the selected "gryne" in its first letter alone, so that service counts as
  // not running.
  const std::vector<std::string> running{"tarrow", "Gryne"};
  auto entries = cli::service_state_words(services, running, config);
  ASSERT_EQ(entries.size(), 4u) << "unselected rows are dropped";
  EXPECT_EQ(entries[0].state, "running");
  EXPECT_EQ(entries[1].state, "kept");
  EXPECT_EQ(entries[2].state, "off") << "the comparison is case-sensitive";
  EXPECT_EQ(entries[3].state, "off") << "a service the configuration lacks";
  EXPECT_EQ(entries[3].name, "lumbry");
}

TEST(UpdateRows, PlanAndStatus) {
  const std::vector<zimbrel::core::ImageMove> moves{{"tarrow", "yormund/tarrow:1", "yormund/tarrow:2"}};
  EXPECT_EQ(on_terminal([&] { return cli::update_plan_rows(moves); }),
            (std::vector<Row>{{"tarrow", "\x1b[2myormund/tarrow:1 \u2192 yormund/tarrow:2\x1b[0m"}}));

  using zimbrel::core::ImageState;
  // Fills in the three fields these rows depend on; the error is left empty unless a case gives
  // one.
  const auto row = [](std::string service, ImageState state, std::optional<std::string> error = std::nullopt) {
    zimbrel::core::UpdateCheckRow out;
    out.service = std::move(service);
    out.state = state;
    out.error = std::move(error);
    return out;
  };
  // The last two rows test precedence: f has a newer image and g an error, yet both are in
  // `frozen`, and frozen wins over either.
  const std::vector<zimbrel::core::UpdateCheckRow> images{
      row("a", ImageState::current),         row("b", ImageState::newer),
      row("c", ImageState::missing),         row("d", ImageState::unknown),
      row("e", ImageState::unknown, "401 from the registry"),
      row("f", ImageState::newer),           row("g", ImageState::unknown, "timed out"),
  };
  const std::map<std::string, zimbrel::records::Frozen> frozen{{"f", {}}, {"g", {}}};
  EXPECT_EQ(on_terminal([&] { return cli::update_status_rows(images, frozen); }),
            (std::vector<Row>{{"a", "up to date"},
                              {"b", "\x1b[1mnewer available\x1b[0m"},
                              {"c", "not pulled yet"},
                              {"d", "could not check"},
                              {"e", "could not check \u2014 401 from the registry"},
                              {"f", "\x1b[2mfrozen\x1b[0m"},
                              {"g", "\x1b[2mfrozen\x1b[0m"}}));
}

// Descriptions are trimmed, and a command is added as its words joined by commas. A job without a
// command gets no "Runs:" part, so an empty description stays an empty text.
TEST(JobRows, DescriptionCommandAndPrepareStep) {
  const std::vector<cli::JobText> jobs{
      {"migrate", "Apply migrations.", {"python", "manage.py", "migrate"}},
      {"reindex", "  Rebuild the search index.  ", {}},
      {"empty", "", {}},
  };
  EXPECT_EQ(cli::job_description_lines(jobs),
            (std::vector<Row>{{"migrate", "Apply migrations. Runs: python, manage.py, migrate."},
                              {"reindex", "Rebuild the search index."},
                              {"empty", ""}}));
  // The note about running before a start goes between the description and the command, for the
  // job named in the second argument. Without a name the text is the same as in the plain
  // description.
  EXPECT_EQ(cli::job_list_lines(jobs, std::string_view("migrate"))[0].second,
            "Apply migrations. (run before every start on a new build) Runs: python, manage.py, migrate.");
  EXPECT_EQ(cli::job_list_lines(jobs, std::nullopt)[0].second, "Apply migrations. Runs: python, manage.py, migrate.");
}

TEST(OneLineTexts, CountedListsAndReachLabels) {
  const std::vector<std::string> items{"db", "cache"};
  const std::vector<std::string> one{"db"};
  // The number decides, not the list: 0 gives "none" even though two items are passed.
  EXPECT_EQ(cli::format_counted_list(0, "database", items), "none");
  EXPECT_EQ(cli::format_counted_list(1, "database", one), "1 database: db");
  // The noun is given in the singular and gains an s when the number is 2.
  EXPECT_EQ(cli::format_counted_list(2, "database", items), "2 databases: db, cache");
  const std::vector<std::string> addresses{"192.168.1.4", "fd7a::1"};
  EXPECT_EQ(cli::reach_choice_labels("This network", addresses), "This network \u2014 192.168.1.4, fd7a::1");
  // A choice without addresses says so instead of ending in an empty list.
  EXPECT_EQ(cli::reach_choice_labels("Only this machine", {}), "Only this machine \u2014 nothing on this machine");
}

TEST(SharedHelpers, NamesAndLookups) {
  struct Named {
    std::string name;
    std::optional<std::string> image;
  };
  // The name db appears twice on purpose: collecting names keeps both, while a lookup by name
  // stops at the first record.
  const std::vector<Named> records{{"db", "postgres:16"}, {"cache", std::nullopt}, {"db", "postgres:15"}};
  EXPECT_EQ(cli::collect_name_texts(records), (std::vector<std::string>{"db", "cache", "db"}));
  // The return type is spelled out so that the lambda answers a reference to the record's own
  // field; a deduced type would be a copy.
  auto image_of = cli::record_text_by_name(records, [](const Named& r) -> const std::optional<std::string>& {
    return r.image;
  });
  EXPECT_EQ(image_of("db"), "postgres:16") << "the first record with the name";
  EXPECT_EQ(image_of("cache"), std::nullopt);
  EXPECT_EQ(image_of("nothing"), std::nullopt);
  EXPECT_EQ(cli::lookup_nothing("db"), std::nullopt);

  struct Choice {
    std::optional<std::string> image;
  };
  // Each entry stands for one case: a text with blanks around it, one of blanks alone, and no
  // text. A name missing from the map is the fourth.
  const std::map<std::string, Choice, std::less<>> chosen{{"tarrow", {"  my/tarrow:dev "}}, {"wendle", {"   "}},
                                                          {"gryne", {std::nullopt}}};
  auto text_of = [](const Choice& c) -> const std::optional<std::string>& { return c.image; };
  auto with_default = cli::configured_text_or_default(chosen, text_of, std::string("yormund/default"));
  // The configured text is trimmed before it is returned.
  EXPECT_EQ(with_default("tarrow"), "my/tarrow:dev");
  EXPECT_EQ(with_default("wendle"), "yormund/default") << "a blank text takes the default";
  EXPECT_EQ(with_default("gryne"), "yormund/default");
  EXPECT_EQ(with_default("lumbry"), "yormund/default");
  auto without_default = cli::configured_text_or_default(chosen, text_of, std::nullopt);
  // With no default to fall back on, a blank text counts as no text at all.
  EXPECT_EQ(without_default("wendle"), std::nullopt);
}

// A folder that does not exist is answered with an error value that compares equal to the standard
// "no such file" condition, so callers can tell it from other failures.
TEST(SharedHelpers, ReadComposeFile) {
  auto missing = zimbrel::core::read_compose_file("/no/such/deployment");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
