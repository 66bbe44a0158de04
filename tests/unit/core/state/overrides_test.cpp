#include "core/state/overrides.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// The writer's form of a YAML text, so that expected documents can be written by hand.
std::string normalized(const std::string& yaml) {
  auto node = records::parse_yaml(yaml);
  if (!node) throw std::logic_error("fixture is not YAML: " + yaml);
  auto text = records::write_yaml(*node);
  if (!text) throw std::logic_error("fixture does not write: " + yaml);
  return *text;
}

class OverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-overrides-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file() const { return root_ / "overrides" / "pimsel.yaml"; }
  void write_existing(const std::optional<std::string>& text) {
    if (!text) return;
    fs::create_directories(root_ / "overrides");
    ASSERT_TRUE(platform::write_file_atomic(file(), *text));
  }
  std::optional<std::string> contents() const {
    if (!fs::exists(file())) return std::nullopt;
    return platform::read_file(file()).value();
  }
  fs::path root_;
};

TEST_F(OverridesTest, PathIsTheServiceNameUnderOverrides) {
  EXPECT_EQ(override_file_path(root_, "pimsel"), root_ / "overrides" / "pimsel.yaml");
  EXPECT_EQ(override_file_path(root_, "Odd.Name"), root_ / "overrides" / "Odd.Name.yaml");
}

TEST(DottedKey, SplitsAtEveryDotKeepingEmptyParts) {
  struct Case {
    std::string key;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"", {""}},
      {".", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_dotted_key(c.key), c.parts) << c.key;
}

TEST(OverrideValue, ReadsTheTextAsYamlElseKeepsIt) {
  struct Case {
    std::string text;
    std::string written;  // the value as the writer lays it out under `k`
  };
  const Case cases[] = {
      {"true", "k: true\n"},
      {"8080", "k: 8080\n"},
      {"[1, two]", "k:\n- 1\n- two\n"},
      {"{x: 1}", "k:\n  x: 1\n"},
      {"plain words", "k: plain words\n"},
      {"[unclosed", "k: '[unclosed'\n"},
  };
  for (const auto& c : cases) {
    records::YamlNode doc = records::YamlNode::mapping();
    doc.add("k", override_value_from_text(c.text));
    EXPECT_EQ(records::write_yaml(doc).value(), c.written) << c.text;
  }
}

// One edit from a starting file (or none) and the file it leaves (or none).
struct EditCase {
  const char* name;
  std::optional<std::string> before;
  bool unset;
  std::string key;
  std::string value;
  std::optional<std::string> after;  // as YAML; nullopt: no file
  bool removed = false;              // unset only
};

TEST_F(OverridesTest, EditsTable) {
  const EditCase cases[] = {
      {"creates nested mappings", std::nullopt, false, "a.b.c", "3", "a:\n  b:\n    c: 3\n"},
      {"replaces a text on the way", "a: hello\n", false, "a.b", "1", "a:\n  b: 1\n"},
      {"replaces a whole mapping", "a:\n  x: 1\n  y: 2\nz: 0\n", false, "a", "5", "a: 5\nz: 0\n"},
      {"keeps others, new entry last", "b: 1\na:\n  x: 1\n", false, "a.m", "2", "b: 1\na:\n  x: 1\n  m: 2\n"},
      {"existing entry keeps its place", "a: 1\nb: 2\nc: 3\n", false, "a", "9", "a: 9\nb: 2\nc: 3\n"},
      {"value that is not YAML stays text", std::nullopt, false, "k", "[oops", "k: '[oops'\n"},
      {"empty parts are keys", std::nullopt, false, "a..b", "1", "a:\n  '':\n    b: 1\n"},
      {"digit part never reaches a number key", "1: num\n", false, "1", "txt", "1: num\n'1': txt\n"},
      {"quoted key is a text key", "'1': old\n", false, "1", "new", "'1': new\n"},
      {"list at top counts as absent", "- 1\n- 2\n", false, "k", "v", "k: v\n"},
      {"unparsable file counts as absent", "a: [\n", false, "k", "v", "k: v\n"},
      {"unset removes emptied mappings", "a:\n  b: 1\nc: 2\n", true, "a.b", "", "c: 2\n", true},
      {"unset moves the last entry in", "a: 1\nb: 2\nc: 3\n", true, "a", "", "c: 3\nb: 2\n", true},
      {"unset of the only key removes the file", "a: 1\n", true, "a", "", std::nullopt, true},
      {"unset deep keeps non-empty parents", "a:\n  b: 1\n  c: 2\n", true, "a.b", "", "a:\n  c: 2\n", true},
      {"unset through a scalar removes nothing", "a: 1\n", true, "a.b", "", "a: 1\n", false},
      {"unset of a missing key removes nothing", "a: 1\n", true, "z", "", "a: 1\n", false},
      {"unset on no file removes nothing", std::nullopt, true, "a", "", std::nullopt, false},
      {"unset addresses the empty key", "a:\n  '':\n    b: 1\n  c: 2\n", true, "a..b", "", "a:\n  c: 2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "overrides", ec);
    write_existing(c.before);
    if (c.unset) {
      auto removed = unset_override_key(root_, "pimsel", c.key);
      ASSERT_TRUE(removed.has_value());
      EXPECT_EQ(*removed, c.removed);
      // Nothing removed writes nothing: the bytes are the ones put there.
      if (!c.removed) {
        EXPECT_EQ(contents(), c.before);
      }
    } else {
      ASSERT_TRUE(set_override_key(root_, "pimsel", c.key, c.value).has_value());
    }
    if (c.removed || !c.unset) {
      if (c.after) {
        EXPECT_EQ(contents(), normalized(*c.after));
      } else {
        EXPECT_EQ(contents(), std::nullopt);
      }
    }
  }
}

TEST_F(OverridesTest, LoadTreatsBadFilesAsAbsent) {
  const std::optional<std::string> absent_cases[] = {std::nullopt, "- a\n", "just text\n", "a: [\n", ""};
  for (const auto& text : absent_cases) {
    std::error_code ec;
    fs::remove_all(root_ / "overrides", ec);
    write_existing(text);
    EXPECT_FALSE(load_overrides(root_, "pimsel").has_value()) << text.value_or("<none>");
  }
  write_existing("a: 1\n");
  auto doc = load_overrides(root_, "pimsel");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->entries.size(), 1u);
  EXPECT_EQ(doc->entries[0].key.text, "a");
}

TEST_F(OverridesTest, SaveOfAnEmptyMappingRemovesTheFileAndToleratesNone) {
  write_existing("a: 1\n");
  ASSERT_TRUE(save_overrides(root_, "pimsel", records::YamlNode::mapping()).has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(save_overrides(root_, "pimsel", records::YamlNode::mapping()).has_value());
}

TEST_F(OverridesTest, WriteAndRemoveFailuresAreReturned) {
  // A folder in the file's place: it can be neither replaced nor removed.
  fs::create_directories(file() / "inside");
  auto set = set_override_key(root_, "pimsel", "b", "2");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().step, OverridesError::Step::Write);
  EXPECT_NE(set.error().message().find("pimsel.yaml"), std::string::npos);
  auto removed = save_overrides(root_, "pimsel", records::YamlNode::mapping());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().step, OverridesError::Step::Remove);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(OverridesTest, FolderThatCannotBeMadeIsAnError) {
  ASSERT_TRUE(platform::write_file_atomic(root_ / "overrides", "not a folder"));
  auto set = set_override_key(root_, "pimsel", "b", "2");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().step, OverridesError::Step::CreateFolder);
}

}  // namespace
}  // namespace zimbrel::core
