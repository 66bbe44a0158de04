/*
 * Checks how a change to a service's overrides file is written, rendered and, if rendering refuses
 * it, undone. Each test gets a fresh hub folder on disk, passes a set or unset edit to
 * apply_config_change, and supplies a fake renderer in place of the service's image. The fake
 * reads the overrides file from that folder on each run, so the tests can tell both how often
 * rendering happened and which text it saw. The results are then compared with what is left on
 * disk.
 */
#include "core/contracts/config_change.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the fixture's bytes as they are. A fixture that cannot be opened gives an
// empty string here, not a failure, so the trouble would show up later in the test that uses it.
std::string fixture_profile() {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A renderer that answers what it is told and counts its runs; it also records the overrides text
// it saw on each run, so a test can tell what the configurations were rendered from.
struct FakeRenderer {
  // Applies to the first run alone; later runs succeed, which lets the rendering after a rollback
  // go through.
  std::optional<RenderError> fails_first;
  int runs = 0;
  // An entry is nullopt when the overrides file could not be read on that run, which these tests
  // take to mean it was absent.
  std::vector<std::optional<std::string>> seen;

  // The returned function holds a pointer to this object, so the fake must outlive it and must not
  // be moved. The service name is copied in.
  ServiceConfigRenderer renderer(std::string service) {
    return [this, service](const fs::path& folder, const records::HubConfig&) -> std::expected<void, RenderError> {
      ++runs;
      // The file is read before the failure is returned, so a refused run is recorded in seen as
      // well.
      auto text = platform::read_file(override_file_path(folder, service));
      seen.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
      if (runs == 1 && fails_first) return std::unexpected(*fails_first);
      return {};
    };
  }
};

class ConfigChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a string of its own that it can
    // write to.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-config-change-XXXXXX").string();
    // Resolves links in the temporary folder's path, so hub_ holds the real location when tests
    // compare paths in messages.
    hub_ = fs::canonical(::mkdtemp(pattern.data()));
    write("hub_config.yaml", fixture_profile());
    // This lock has no unfinished entry, so changes are rendered at once; one test replaces it to
    // get the other behaviour.
    write("hub_lock.json", R"({"version": 1, "layout": 7})");
  }
  void TearDown() override {
    // With an error code, remove_all reports failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(hub_, ec);
  }
  // Creates missing parent folders first, so a test can name overrides/pimsel.yaml directly. A
  // failed ASSERT here records the failure but returns only from this helper, not from the calling
  // test.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((hub_ / relative).parent_path());
    ASSERT_TRUE(platform::write_file_atomic(hub_ / relative, text));
  }
  std::optional<std::string> overrides() const {
    auto text = platform::read_file(override_file_path(hub_, "pimsel"));
    if (!text) return std::nullopt;
    return *text;
  }
  fs::path hub_;
};

// With nothing to remove, the edit reports unchanged, skips rendering and does not create an
// overrides file.
TEST_F(ConfigChangeTest, UnsetOfAMissingKeyRendersNothing) {
  FakeRenderer fake;
  auto outcome = apply_config_change(hub_, "pimsel", unset_override_for_config("log.level"), fake.renderer("pimsel"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, ConfigChangeOutcome::unchanged);
  EXPECT_EQ(fake.runs, 0);
  EXPECT_EQ(overrides(), std::nullopt);
}

TEST_F(ConfigChangeTest, AcceptedChangeIsRenderedAndStays) {
  FakeRenderer fake;
  auto outcome = apply_config_change(hub_, "pimsel", set_override_for_config("log.level", "debug"),
                                     fake.renderer("pimsel"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, ConfigChangeOutcome::written);
  ASSERT_EQ(fake.runs, 1);
  // The renderer takes its input from disk, so the change has to be written before it runs; a
  // nullopt here would mean the order was reversed.
  ASSERT_TRUE(fake.seen[0].has_value()) << "rendered before the overrides were written";
  EXPECT_EQ(overrides(), fake.seen[0]);
  EXPECT_NE(overrides()->find("debug"), std::string::npos) << *overrides();

  auto removed = apply_config_change(hub_, "pimsel", unset_override_for_config("log.level"), fake.renderer("pimsel"));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, ConfigChangeOutcome::written);
  EXPECT_EQ(fake.runs, 2);
  // Unsetting the last key removes the file altogether rather than leaving an empty one, and the
  // configuration is still rendered again without it.
  EXPECT_EQ(overrides(), std::nullopt);
}

struct RefusalCase {
  // Becomes the suffix of the generated test's name, so it must be unique and limited to letters,
  // digits and underscores.
  const char* name;
  std::optional<std::string> before;  // the overrides file before the change
  RenderError error;
  std::string message;
};

class ConfigChangeRefusal : public ConfigChangeTest, public ::testing::WithParamInterface<RefusalCase> {};

// A change that rendering refuses leaves the overrides byte for byte as they were (or absent) and
// renders again from them.
TEST_P(ConfigChangeRefusal, PutsTheOverridesBack) {
  const RefusalCase& c = GetParam();
  // Without earlier text, not even the overrides folder exists, so the change has to create it.
  if (c.before) write("overrides/pimsel.yaml", *c.before);
  FakeRenderer fake;
  fake.fails_first = c.error;
  auto outcome = apply_config_change(hub_, "pimsel", set_override_for_config("log.level", "loud"),
                                     fake.renderer("pimsel"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), c.message);
  EXPECT_EQ(overrides(), c.before);
  // Undoing covers the folder too: it goes if the change created it and stays if it held an
  // earlier file.
  EXPECT_EQ(fs::exists(hub_ / "overrides"), c.before.has_value()) << "the folder the change made is left behind";
  // Must be an ASSERT, since the lines below index both entries of seen.
  ASSERT_EQ(fake.runs, 2);
  EXPECT_NE(fake.seen[0], c.before) << "the first rendering did not see the change";
  EXPECT_EQ(fake.seen[1], c.before) << "the second rendering did not see the restored overrides";
}

// The two cases pair a refusal with no earlier file and an image failure with an existing one, and
// each has its own wording. The "# mine" line is there because a YAML comment is easily lost when
// a document is parsed and written out again; it survives only if the original bytes are put back.
INSTANTIATE_TEST_SUITE_P(
    ConfigChange, ConfigChangeRefusal,
    ::testing::Values(
        RefusalCase{"RefusedWithoutEarlierFile", std::nullopt, RenderError{RenderError::Refused{"pimsel", "log.level: loud?"}},
                    "`pimsel` does not read that, so nothing was kept. It said:\nlog.level: loud?"},
        RefusalCase{"FailedWithEarlierFile", "# mine\nlog:\n  level: info\n",
                    RenderError{RenderError::Failed{"pimsel", "exec format error"}},
                    "nothing was kept: `pimsel`'s image failed to write its config: exec format error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigChangeTest, HubThatMustUpdateFirstKeepsTheChangeUnrendered) {
  // The unfinished entry is what turns the outcome into kept_for_update: the edit is written to
  // disk but no rendering is attempted.
  write("hub_lock.json", R"({"version": 1, "layout": 7, "unfinished": [4]})");
  FakeRenderer fake;
  auto outcome = apply_config_change(hub_, "pimsel", set_override_for_config("log.level", "debug"),
                                     fake.renderer("pimsel"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, ConfigChangeOutcome::kept_for_update);
  EXPECT_EQ(fake.runs, 0);
  ASSERT_TRUE(overrides().has_value());
  EXPECT_NE(overrides()->find("debug"), std::string::npos);
}

TEST_F(ConfigChangeTest, UnwritableOverridesAreTheEditsError) {
  // A regular file in the folder's place makes it impossible to create overrides/pimsel.yaml, so
  // the edit itself fails and the renderer is not reached.
  write("overrides", "a file where the folder should be");
  FakeRenderer fake;
  auto outcome = apply_config_change(hub_, "pimsel", set_override_for_config("log.level", "debug"),
                                     fake.renderer("pimsel"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<ConfigChangeError::Edit>(outcome.error().value)) << outcome.error().message();
  EXPECT_EQ(fake.runs, 0);
}

// An overrides file that cannot be read is refused before anything runs: neither edited, nor
// rendered from, nor removed or replaced when a render would have failed.
TEST_F(ConfigChangeTest, UnreadableOverridesAreRefusedAndKept) {
  // Three kinds of damage: a list where a mapping is needed, a bracket that is not closed, and a
  // byte that is not valid UTF-8.
  const std::string damaged[] = {"- a\n", "log: [\n", "log:\n  level: \xff\n"};
  for (const std::string& bytes : damaged) {
    write("overrides/pimsel.yaml", bytes);
    // The file is not rewritten between the two passes, so the second edit also relies on the
    // first having left it alone.
    for (const bool unset : {false, true}) {
      FakeRenderer fake;
      // Set to fail so that, if rendering were reached by mistake, the rollback would run too and
      // could disturb the file.
      fake.fails_first = RenderError{RenderError::Failed{"pimsel", "broken"}};
      auto outcome = apply_config_change(
          hub_, "pimsel", unset ? unset_override_for_config("log.level") : set_override_for_config("log.level", "x"),
          fake.renderer("pimsel"));
      ASSERT_FALSE(outcome.has_value()) << bytes;
      EXPECT_TRUE(std::holds_alternative<ConfigChangeError::Edit>(outcome.error().value)) << outcome.error().message();
      EXPECT_NE(outcome.error().message().find("could not read " + override_file_path(hub_, "pimsel").string()),
                std::string::npos)
          << outcome.error().message();
      EXPECT_EQ(fake.runs, 0);
      EXPECT_EQ(overrides(), bytes);
    }
  }
}

}  // namespace
}  // namespace zimbrel::core
