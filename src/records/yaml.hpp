#pragma once

// The program's one YAML tree: read from text through libyaml's event parser and written through its
// emitter. Plain scalars are resolved here by the YAML 1.2 core schema.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::records {

// A place in the text, both counted from 1.
struct YamlPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const YamlPosition&) const = default;
};

struct YamlError {
  std::string message;
  YamlPosition position;

  // "{message} at line {L} column {C}"
  std::string text() const;
  bool operator==(const YamlError&) const = default;
};

enum class YamlStyle {
  Plain,         // also an empty value: a key followed by nothing
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
};

struct YamlEntry;

struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  std::string text;                                    // a scalar's text
  YamlStyle style = YamlStyle::Plain;                  // a scalar's style
  std::vector<YamlNode> items;                         // a sequence's items
  std::vector<YamlEntry> entries;                      // a mapping's entries, in document order, repeats kept
  YamlPosition position;
  // Written plain exactly as it stands: plain scalars read from a text, and the null, flag and number
  // scalars that records write. Any other scalar is a text, quoted by the writer where its plain form
  // would read as something else.
  bool verbatim = false;

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_plain() const { return kind == Kind::Scalar && style == YamlStyle::Plain; }
  // A plain scalar with no text: what a key followed by nothing holds, or an empty document.
  bool is_empty_value() const { return is_plain() && text.empty(); }
  // A plain null by the core schema: empty, "~", "null", "Null" or "NULL".
  bool is_null() const;

  static YamlNode scalar(std::string text, YamlStyle style = YamlStyle::Plain);
  static YamlNode null();
  static YamlNode boolean(bool value);
  static YamlNode integer(std::uint64_t value);
  static YamlNode sequence();
  static YamlNode mapping();
  // Appends an entry to a mapping; answers the value for chaining.
  YamlNode& add(std::string key, YamlNode value);
};

// One entry of a mapping.
struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

// Limits of the reader.
inline constexpr std::size_t kYamlMaxDepth = 128;
inline constexpr std::size_t kYamlMaxNodes = 200'000;          // nodes after alias expansion
inline constexpr std::size_t kYamlMaxExpandedBytes = 16 << 20;  // scalar bytes copied by aliases

// Parses one document. Aliases are replaced by copies of their anchored nodes; an empty text reads as
// an empty plain scalar at line 1 column 1. More than one document, a syntax error, nesting deeper than
// kYamlMaxDepth or an expansion past the budgets is an error.
std::expected<YamlNode, YamlError> parse_yaml(std::string_view text);

// Writes the tree as one block-style document ending in a line feed. Texts whose plain form would read
// back as another type are single-quoted, texts with line breaks go out as literal blocks, empty
// collections as [] and {}. Verbatim scalars are written plain as they stand.
std::expected<std::string, YamlError> write_yaml(const YamlNode& root);

// The YAML 1.2 core schema's resolution of a plain scalar's text.
enum class PlainType { Null, Bool, Int, Float, String };
PlainType resolve_plain(std::string_view text);

// Whether a text written plain would be read as anything but that text (by the core schema, or by a
// YAML 1.1 reader: yes/no/on/off, numbers with '_' or ':', dates and the like).
bool plain_reads_as_other_type(std::string_view text);

// An unsigned integer of the core schema (decimal, 0o octal, 0x hex; a leading '+' allowed).
// `overflow` is set when the digits are well-formed but exceed 64 bits.
struct PlainUnsigned {
  std::uint64_t value = 0;
  bool overflow = false;
};
std::optional<PlainUnsigned> plain_unsigned(std::string_view text);

// How a type error names a found node: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_yaml_node(const YamlNode& node);

}  // namespace zimbrel::records
