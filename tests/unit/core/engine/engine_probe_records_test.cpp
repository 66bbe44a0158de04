/*
 * Checks the plain data side of an engine report, with no program run. Version texts are parsed to
 * number triples, and the two minimum-version checks compare those with their thresholds. Reports
 * filled by hand are then serialized and compared, partly as whole JSON texts, so that key order,
 * null values and enumeration spellings stay fixed for whoever reads them.
 */
#include <gtest/gtest.h>

#include "core/engine/engine_report.hpp"

namespace zimbrel::core {
namespace {

TEST(VersionTriple, ReadsLeadingNumbers) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> expected;
  };
  // The first number decides whether there is a result: if it is missing, negative or too large,
  // the parse gives nothing. Later parts are lenient, and one that can't be read counts as zero,
  // so "5.x.1" becomes 5, 0, 1. Blanks and repeated v's in front are dropped, a plus sign is
  // accepted, text after the digits of a part is ignored, and a fourth part is left out.
  const Case cases[] = {
      {"v2.29.7-desktop.1", VersionTriple{2, 29, 7}},
      {"27.3.1 (build 1)", VersionTriple{27, 3, 1}},
      {"5", VersionTriple{5, 0, 0}},
      {"5.x.1", VersionTriple{5, 0, 1}},
      {"  vv1.2.3  ", VersionTriple{1, 2, 3}},
      {"+4.+5", VersionTriple{4, 5, 0}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},
      {"", std::nullopt},
      {"x.1", std::nullopt},
      {"dev", std::nullopt},
      {"-1.2", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.expected) << c.text;
}

TEST(MinimumVersions, ComposeAndApiThresholds) {
  struct Case {
    std::optional<std::string> compose;
    std::optional<std::string> api;
    bool compose_old;
    bool api_old;
  };
  // The lowest accepted versions are Compose 2.20 and API 1.41. Parts are compared as numbers from
  // the left, so API 2.0 passes although its minor number is below 41. A version that is absent or
  // can't be parsed, such as "dev", is not called old. The two columns are judged independently of
  // each other.
  const Case cases[] = {
      {"2.19.1", "1.40", true, true},  {"2.20.0", "1.41", false, false}, {"v2.20", "2.0", false, false},
      {"3.0.0", "0.9", false, true},   {"1.29.2", "1.47", true, false},  {"dev", "dev", false, false},
      {std::nullopt, std::nullopt, false, false}, {"2.26.1-4", "1.41", false, false},
  };
  for (const auto& c : cases) {
    EngineReport report;
    report.compose_version = c.compose;
    report.api_version = c.api;
    EXPECT_EQ(compose_too_old(report), c.compose_old) << c.compose.value_or("none");
    EXPECT_EQ(api_too_old(report), c.api_old) << c.api.value_or("none");
  }
}

TEST(EngineReport, NewReportHoldsNothingLearned) {
  const EngineReport report;
  EXPECT_FALSE(report.cli || report.compose || report.daemon);
  EXPECT_FALSE(report.cli_version || report.compose_version || report.api_version || report.memory ||
               report.error || report.engine);
  EXPECT_EQ(report.brand, EngineBrand::unknown);
  // The platform is the exception in a new report: it starts as the host's own value rather than
  // as unknown.
  EXPECT_EQ(report.platform, current_platform());
  EXPECT_EQ(report.state, EngineState::missing);
  EXPECT_TRUE(report.remedies.empty());
}

TEST(EngineReportJson, MissingEngineInKeyOrder) {
  EngineReport report;
  // The default platform depends on the machine that runs the test, so it is fixed before the
  // whole text is compared. Fields without a value must appear as null rather than be left out.
  report.platform = HostPlatform::linux;
  EXPECT_EQ(serialize_engine_report(report).dump(),
            R"({"api_version":null,"brand":"unknown","cli":false,"cli_version":null,"compose":false,)"
            R"("compose_version":null,"daemon":false,"engine":null,"error":null,"memory":null,"platform":"linux",)"
            R"("remedies":[],"state":"missing"})");
}

TEST(EngineReportJson, FilledReportWithRemedy) {
  EngineReport report;
  report.cli = true;
  report.cli_version = "27.3.1";
  report.compose = true;
  report.compose_version = "2.19.0";
  report.daemon = true;
  report.api_version = "1.47";
  // Larger than 32 bits can hold, so a narrower type anywhere on the way to the JSON would show up
  // in the check below.
  report.memory = 8'000'000'000;
  report.engine = EngineKind::podman;
  report.brand = EngineBrand::orb_stack;
  report.platform = HostPlatform::macos;
  report.state = EngineState::too_old;
  // The members are given by position: title, body, steps and the primary flag.
  report.remedies = {Remedy{"T", "B", {OpenUrl{"L", "https://x"}}, true}};
  const auto doc = serialize_engine_report(report);
  EXPECT_EQ(doc["memory"], 8'000'000'000LL);
  EXPECT_EQ(doc["engine"], "podman");
  EXPECT_EQ(doc["brand"], "orb-stack");
  EXPECT_EQ(doc["platform"], "macos");
  EXPECT_EQ(doc["state"], "too-old");
  EXPECT_EQ(doc["remedies"].dump(),
            R"([{"body":"B","primary":true,"steps":[{"kind":"open-url","label":"L","url":"https://x"}],"title":"T"}])");
}

TEST(EngineReportJson, StepsCarryTheirKind) {
  struct Case {
    RemedyStep step;
    const char* json;
  };
  // A reader tells the steps apart by "kind" and then finds the fields of that step. Both
  // installer rows share the kind "run-installer" and differ in "installer". A note has "text"
  // where the others have "label".
  const Case cases[] = {
      {CopyCommand{"Copy", "ls"}, R"({"command":"ls","kind":"copy-command","label":"Copy"})"},
      {RunInstaller{"Run", RemedyKind::BrewComposePlugin},
       R"({"installer":"brew-compose-plugin","kind":"run-installer","label":"Run"})"},
      {RunInstaller{"Run", RemedyKind::WingetRancherDesktop},
       R"({"installer":"winget-rancher-desktop","kind":"run-installer","label":"Run"})"},
      {StartEngine{"Go", StartTarget::podman_machine}, R"({"kind":"start-engine","label":"Go","target":"podman-machine"})"},
      {StartEngine{"Go", StartTarget::docker_desktop}, R"({"kind":"start-engine","label":"Go","target":"docker-desktop"})"},
      {Note{"read this"}, R"({"kind":"note","text":"read this"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_remedy_step(c.step).dump(), c.json);
}

TEST(EngineReportJson, EnumerationTexts) {
  // The _text functions give the hyphenated spelling used in the JSON. The last two checks cover
  // other forms: a display name for use in sentences, and the enumerator's own name.
  EXPECT_EQ(state_text(EngineState::no_compose), "no-compose");
  EXPECT_EQ(state_text(EngineState::no_daemon), "no-daemon");
  EXPECT_EQ(brand_text(EngineBrand::rancher_desktop), "rancher-desktop");
  EXPECT_EQ(brand_text(EngineBrand::podman_desktop), "podman-desktop");
  EXPECT_EQ(remedy_kind_text(RemedyKind::BrewColima), "brew-colima");
  EXPECT_EQ(start_target_text(StartTarget::orb_stack), "orb-stack");
  EXPECT_EQ(start_target_display_name(StartTarget::podman_machine), "the Podman machine");
  EXPECT_EQ(remedy_kind_name(RemedyKind::BrewComposePlugin), "BrewComposePlugin");
}

TEST(EngineReportJson, ToolPresence) {
  EXPECT_EQ(serialize_engine_cli(true, "2.39.5").dump(), R"({"cli":true,"cli_version":"2.39.5"})");
  EXPECT_EQ(serialize_engine_cli(false, std::nullopt).dump(), R"({"cli":false,"cli_version":null})");
}

}  // namespace
}  // namespace zimbrel::core
