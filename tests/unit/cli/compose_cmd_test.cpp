#include "cli/compose_cmd.hpp"
#include "support/map_environment.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

TEST(ComposeEditor, VisualThenEditorThenVi) {
  struct Case {
    std::optional<std::string> visual;
    std::optional<std::string> editor;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"code -w", "nano", "code -w"},
      {std::nullopt, "nano", "nano"},
      {std::nullopt, std::nullopt, "vi"},
      // Set but empty still wins; it runs "vi" when split.
      {"", "nano", ""},
      // Not valid UTF-8: passed over.
      {"ed\xFF", "nano", "nano"},
      {"ed\xFF", "\xC0\xAF", "vi"},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    if (c.visual) env.set("VISUAL", *c.visual);
    if (c.editor) env.set("EDITOR", *c.editor);
    EXPECT_EQ(editor_command(env), c.chosen) << c.visual.value_or("(unset)") << " / " << c.editor.value_or("(unset)");
  }
}

TEST(ComposeEditor, SplitsAtWhiteSpace) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"vim", {"vim"}},
      {"code --wait", {"code", "--wait"}},
      {"  emacsclient \t -t\n", {"emacsclient", "-t"}},
      // No-break space and ideographic space separate words too; other letters do not.
      {"ed\xC2\xA0-p\xE3\x80\x80x", {"ed", "-p", "x"}},
      {"\xC3\xA9" "diteur", {"\xC3\xA9" "diteur"}},
      // Quotes are not a shell's: they stay in the words.
      {"\"my editor\"", {"\"my", "editor\""}},
      {"", {"vi"}},
      {" \t ", {"vi"}},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_argv(c.command), c.argv) << c.command;
}

}  // namespace
}  // namespace zimbrel::cli
