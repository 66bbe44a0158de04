/*
 * Runs run_list on a registry file saved in a scratch folder and compares what it writes with text
 * built separately in the test. JSON goes to stdout and the readable listing to stderr, so both
 * streams are captured and checked. The DeploymentListing tests skip the registry and call
 * append_deployment_entry directly, with a painter that either drops or exposes the style codes.
 */
#include "cli/list_cmd.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "core/state/registry.hpp"
#include "support/registry_json.hpp"
#include "unit/cli/hostile_text.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;

// A registry in a scratch data folder, set as ZIMBREL_DATA_DIR while the test runs.
class ListRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-list-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZIMBREL_DATA_DIR");
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  struct Outcome {
    bool ok = false;
    std::string out;
    std::string err;
  };
  // Both captures open before the run and are collected after it. GoogleTest allows one capture
  // per stream at a time, so calls to this must not overlap.
  static Outcome list(bool json) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.ok = run_list(json).has_value();
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // `count` records with awkward texts, saved; answers them as saved.
  std::vector<records::DeploymentRecord> save(int count) {
    records::RegistryFile registry{1, "device", {}};
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      // The remainders vary which optional fields are set. Record 0 has none of them; record 4 has
      // an account but no server, since 4 % 4 is 0 and 4 % 8 is above 3; record 5 has all three.
      // The texts mix quotes, tabs, backslashes, control bytes and multi-byte characters to
      // exercise escaping.
      registry.deployments.push_back(records::DeploymentRecord{
          "id-" + n, "name \"" + n + "\"\t\\ caf\xC3\xA9", "/srv/\x01" + n + "/\xF0\x9F\x90\xB3", i % 3 ? "hub" : "engine",
          "p" + n, "2026-01-02T03:04:05Z", i % 2 ? std::optional<std::string>("2026-01-03T00:00:00Z") : std::nullopt,
          i % 4 ? std::optional<std::string>("https://coord/" + n) : std::nullopt,
          i % 8 > 3 ? std::optional<std::string>("who\n" + n) : std::nullopt});
    }
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(core::save_registry(registry));
    return registry.deployments;
  }

  fs::path file() const { return root_ / "data" / "deployments.json"; }

  fs::path root_;
};

// Drops the style code, so an escape sequence found in the output can only come from the record
// itself.
std::string plain(std::string_view, std::string_view text) { return std::string(text); }

// The whole text listing of these records, as `list` prints it.
std::string listing(std::span<const records::DeploymentRecord> records, const Painter& paint) {
  if (records.empty()) return "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n";
  std::string out = "\n";
  for (const auto& record : records) append_deployment_entry(out, record, paint);
  return out + "\n";
}

// Each round saves a fresh set, and the exact comparison would show records left from the round
// before. Count 0 covers the empty listing, which has its own text.
TEST_F(ListRun, PrintsWhatTheWholeDocumentsHeld) {
  // 400 records make many chunks of output.
  for (int count : {0, 1, 400}) {
    const auto saved = save(count);
    const Outcome json = list(true);
    EXPECT_TRUE(json.ok);
    EXPECT_EQ(json.out, testing::deployment_list_json(saved).dump(2) + "\n") << count;
    EXPECT_EQ(json.err, "") << count;
    const Outcome text = list(false);
    EXPECT_TRUE(text.ok);
    // The text listing must leave stdout empty, so that a reader of stdout gets either JSON or
    // nothing.
    EXPECT_EQ(text.out, "") << count;
    EXPECT_EQ(text.err, listing(saved, plain)) << count;
  }
}

TEST_F(ListRun, TerminalControlsInTheRegistryAreWrittenAsEscapes) {
  records::RegistryFile registry{1, "device", {}};
  // The literals are split after some hex escapes because such an escape takes in every hex digit
  // that follows: "\x9B2J" would read the 2 as part of the number, and "\xA8b" the b.
  registry.deployments.push_back(records::DeploymentRecord{
      "id", "lab\xC2\x9B" "2J\x1b]0;x\x07", "/srv/a\xE2\x80\xA8" "b\xE2\x80\xA9", "hub", "p", "2026-01-02T03:04:05Z",
      std::nullopt, std::optional<std::string>("https://coord/\xC2\x85"), std::nullopt});
  ASSERT_TRUE(core::save_registry(registry));
  const Outcome json = list(true);
  ASSERT_TRUE(json.ok);
  EXPECT_NE(json.out.find(R"("lab\u009b2J\u001b]0;x\u0007")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("/srv/a\u2028b\u2029")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("https://coord/\u0085")"), std::string::npos) << json.out;
  EXPECT_TRUE(testing::inert_on_a_terminal(json.out)) << json.out;
  // Parsing the output gives back the saved name and path, so the escaping changes how the text is
  // written but not its value.
  const auto read = nlohmann::json::parse(json.out);
  EXPECT_EQ(read[0]["name"], registry.deployments[0].name) << "the same text for a reader";
  EXPECT_EQ(read[0]["path"], registry.deployments[0].path);
}

TEST_F(ListRun, ADamagedRegistryListsNothingAndIsSetAside) {
  save(3);
  // One stray character after the closing brace is enough to make the file invalid JSON.
  std::ofstream(file(), std::ios::app) << "x";
  // This first listing is what moves the damaged file aside, so it has to run before the two file
  // checks. The second listing then finds no registry and prints the text for an empty one.
  EXPECT_EQ(list(true).out, "[]\n");
  EXPECT_TRUE(fs::exists(root_ / "data" / "deployments.json.unreadable"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(list(false).err, "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n");
}

// The three records cover no server, a server without an account, and both. Without a server the
// third line is left out; without an account a dash takes its place.
TEST(DeploymentListing, ShowsTheServerLineOnlyWithAServer) {
  const std::vector<records::DeploymentRecord> records{
      {"i", "alone", "/a", "hub", "a", "t", std::nullopt, std::nullopt, std::nullopt},
      {"j", "anonymous", "/b", "hub", "b", "t", std::nullopt, "https://c", std::nullopt},
      {"k", "known", "/c", "engine", "c", "t", std::nullopt, "https://c", "me"},
  };
  // Makes the style codes visible: the name is painted with code 1, the path and server lines with
  // code 2.
  const auto marked = [](std::string_view code, std::string_view text) {
    return "<" + std::string(code) + ">" + std::string(text);
  };
  EXPECT_EQ(listing(records, marked),
            "\n  <1>alone\n    <2>/a\n  <1>anonymous\n    <2>/b\n    <2>\xE2\x80\x94 at https://c\n"
            "  <1>known\n    <2>/c\n    <2>me at https://c\n\n");
}

TEST(DeploymentListing, NothingTheRegistryHoldsDrivesTheTerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    const records::DeploymentRecord record{"i", hostile.text, "/srv/" + hostile.text, "hub", "a", "t", std::nullopt,
                                           "https://c/" + hostile.text, hostile.text};
    std::string out;
    append_deployment_entry(out, record, plain);
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(out)) << hostile.name;
    // An entry opens with two spaces and the name. The check therefore relies on each hostile text
    // beginning with a, and shows that the harmless start of a name is kept.
    EXPECT_TRUE(out.starts_with("  a")) << hostile.name << ": " << out;
  }
}

}  // namespace
}  // namespace zimbrel::cli
