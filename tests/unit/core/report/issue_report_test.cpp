/*
 * Pins the text of an issue report as exact strings: the environment table, the Markdown body that
 * wraps the table and the log, and the address of a prefilled issue page. The body takes the table
 * as ready-made text, so its test passes a placeholder instead of a real one. The address carries
 * the table but not the log, in whose place stands a request to paste the Logs section.
 */
#include "core/report/issue_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core {
namespace {

EngineReport engine(std::optional<EngineKind> kind, std::optional<std::string> version,
                    std::optional<std::string> compose) {
  EngineReport report;
  report.engine = kind;
  report.cli_version = std::move(version);
  report.compose_version = std::move(compose);
  return report;
}

TEST(IssueReportTable, RowsInOrderWithTheirFallbacks) {
  EXPECT_EQ(report_environment_table("0.20.0", "pimsel", std::string("ghcr.io/x/pimsel:1|`2`"), std::string("running"),
                                     engine(EngineKind::docker, "27.1.1", "2.29.7")),
            "| | |\n|---|---|\n"
            "| zimbrel | `0.20.0` |\n"
            "| platform | `linux` |\n"
            "| engine | `Docker 27.1.1` |\n"
            "| compose | `2.29.7` |\n"
            "| service | `pimsel` |\n"
            "| image | `ghcr.io/x/pimsel:1|`2`` |\n"
            "| container | `running` |\n");

  // Without an engine kind the row reads `not found` even though a CLI version, 27.1.1, is given.
  // A kind without a version prints its name alone, with no trailing space.
  const struct {
    EngineReport report;
    std::string engine_row;
  } engines[] = {
      {engine(std::nullopt, "27.1.1", std::nullopt), "| engine | `not found` |\n"},
      {engine(EngineKind::podman, std::nullopt, std::nullopt), "| engine | `Podman` |\n"},
  };
  for (const auto& e : engines) {
    const std::string table = report_environment_table("0.20.0", "db", std::nullopt, std::nullopt, e.report);
    EXPECT_NE(table.find(e.engine_row), std::string::npos) << table;
    EXPECT_NE(table.find("| compose | `unknown` |\n"), std::string::npos);
    EXPECT_NE(table.find("| image | `unknown` |\n"), std::string::npos);
    EXPECT_TRUE(table.ends_with("| container | `not running` |\n")) << table;
  }
}

TEST(IssueReportBody, LogPartFollowsWhatWasRead) {
  // "TABLE\n" ends its own line, so one more newline from the body makes the blank line before the
  // Logs heading.
  const std::string head =
      "### What happened\n\n_Replace this with what you were doing and what you expected._\n\n### Environment\n\n"
      "TABLE\n\n### Logs\n\n";
  const std::string tail =
      "\n<sub>Filed from Zimbrel. The log was scanned against this deployment's own configuration and every value it "
      "recognised was replaced with `[redacted: \u2026]`.</sub>\n";
  // An error outranks the log: the last case has both, and the log text is dropped. A log of
  // nothing but whitespace counts as empty. Otherwise the log goes in untouched, leading spaces
  // included, and its final newline plus one more leaves an empty line before the closing fence.
  const struct {
    std::string log;
    std::optional<std::string> error;
    std::string part;
  } cases[] = {
      {"  line one\n", std::nullopt,
       "<details>\n<summary>docker compose logs pimsel (last 200 lines, secrets removed)</summary>\n\n```\n  line "
       "one\n\n```\n\n</details>\n"},
      {"\n \n\t\n", std::nullopt, "This service has written nothing.\n"},
      {"", std::nullopt, "This service has written nothing.\n"},
      {"some log\n", std::string("no such service: pimsel"), "The log could not be read: `no such service: pimsel`\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report_body("TABLE\n", c.log, c.error, "pimsel"), head + c.part + tail) << c.log;
}

TEST(IssueReportUrl, EncodesTitleAndShortBody) {
  // A space becomes %20 and a literal plus %2B, so the two cannot be confused. The accented letter
  // is encoded byte by byte from its UTF-8 form, as %C3%A9.
  EXPECT_EQ(percent_encode("a b&c~d.e-f_g/h+\u00e9"), "a%20b%26c~d.e-f_g%2Fh%2B%C3%A9");
  const std::string url = new_issue_url("https://git.example/org/pimsel", "pimsel: ", "| a |\n");
  EXPECT_EQ(url,
            "https://git.example/org/pimsel/issues/new?title=pimsel%3A%20&body=" +
                percent_encode("### What happened\n\n\n\n### Environment\n\n| a |\n\n### Logs\n\n_Paste here the Logs "
                               "section of the report that `zimbrel report` printed on its standard output: the "
                               "log with its secrets replaced._\n"));
  // The expected address above is itself built with percent_encode; this literal checks the
  // encoded form without it, newlines as %0A.
  EXPECT_NE(url.find("&body=%23%23%23%20What%20happened%0A%0A%0A%0A%23%23%23%20Environment%0A%0A%7C%20a%20%7C%0A%0A"),
            std::string::npos);
  EXPECT_NE(url.find("Paste%20here%20the%20Logs%20section"), std::string::npos);
  EXPECT_EQ(url.find("clipboard"), std::string::npos) << "nothing is put on a clipboard";
}

}  // namespace
}  // namespace zimbrel::core
