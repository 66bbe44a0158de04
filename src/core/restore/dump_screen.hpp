#pragma once

// A database dump read as psql reads it, so that replaying it runs SQL only. psql obeys backslash
// commands wherever they stand outside quotes and comments: `\!` runs a shell, `\o` and `\w` write
// files, `\i` reads another file. The screen lets through SQL, COPY data in the form pg_dump writes,
// and between statements the two commands pg_dumpall writes: `\connect` to a database by name (in
// either form pg_dump quotes a name) and `\encoding` with an encoding's name; `\restrict` and
// `\unrestrict` lines are dropped. Anything else refuses the whole script.
//
// When psql can lock out its own commands (`\restrict KEY`), the screen also wraps each command it
// lets through in an unlock and a new lock with keys of its own, so that psql refuses whatever the
// screen could have misread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

class DumpScreen {
 public:
  // Without a key source the script passes unchanged but for the dropped lines.
  explicit DumpScreen(std::function<std::string()> new_key = {});

  // A line that begins a statement (outside quotes, comments and COPY data, nothing of a statement
  // before it), whole with its line end; what psql is to read in its place, or nothing to keep it.
  using StatementLine = std::function<std::optional<std::string>(std::string_view line)>;
  // Each such line of at most kLongestStatementLine bytes is handed to `handle` before it passes.
  void on_statement_lines(StatementLine handle) { statement_line_ = std::move(handle); }
  static constexpr std::size_t kLongestStatementLine = 65536;

  // What psql reads before the script: "\restrict KEY\n" when keys are made, else nothing.
  std::string opening();

  // Takes the next bytes of the script and appends what psql is to read to `out` (when given).
  // False once the script is refused; refusal() then says why.
  bool feed(std::string_view bytes, std::string* out);
  // The end of the script.
  bool finish(std::string* out);

  const std::string& refusal() const { return refusal_; }

 private:
  enum class Mode { Normal, Single, Double, Dollar, Block, LineComment, Meta, CopyLineEnd, Copy };

  // Handles buf_[i...]; answers how many bytes it took, 0 when it needs more bytes than there are.
  std::size_t step(std::size_t i, bool at_end, std::string* out);
  // step, or a whole statement line through statement_line_ where one begins at i.
  std::size_t advance(std::size_t i, bool at_end, std::string* out);
  std::size_t statement_line(std::size_t i, std::size_t end, bool at_end, std::string* out);
  void end_word();
  bool refuse(std::string text);
  bool finish_meta(std::string* out);

  std::function<std::string()> new_key_;
  std::string key_;
  std::string buf_;
  Mode mode_ = Mode::Normal;
  bool escape_string_ = false;
  std::string dollar_tag_;
  int block_depth_ = 0;
  std::string meta_;
  bool copy_line_start_ = true;
  std::uint64_t line_ = 1;
  std::uint64_t meta_line_ = 1;

  std::string word_;
  std::string first_word_;
  std::string previous_word_;
  bool statement_open_ = false;
  bool copy_from_stdin_ = false;
  bool line_start_ = true;
  StatementLine statement_line_;

  std::string refusal_;
};

// Reads the script whole through the screen; the refusal text, or nothing when it would pass.
// A file that cannot be read answers its error's text.
std::optional<std::string> screen_dump_file(const std::filesystem::path& path);

// Whether this psql locks out its own commands on `\restrict` (from "psql (PostgreSQL) 15.14 …").
bool psql_can_restrict(std::string_view version_text);

}  // namespace zimbrel::core
