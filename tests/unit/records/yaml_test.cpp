/*
 * Checks the YAML reader, the typing of plain scalars and the writer. parse_yaml turns a text into
 * a tree of YamlNode values that keep style and position, and the first tests look at that tree
 * and at the refusals. The middle tests cover how an unquoted text is given a type, which also
 * shapes the descriptions of nodes. The writer tests build or parse a tree, write it, and compare
 * the exact text; parse_ok is the shared way back into a tree.
 */
#include "records/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::records {
namespace {

// A failed parse is recorded as a test failure and an empty node is returned, so the caller goes
// on; callers that index into the tree need to assert its size first.
YamlNode parse_ok(const std::string& text) {
  auto node = parse_yaml(text);
  EXPECT_TRUE(node.has_value()) << text << ": " << (node ? "" : node.error().text());
  return node ? *node : YamlNode{};
}

TEST(YamlTree, KeepsStylesPositionsAndRepeatedKeysInOrder) {
  YamlNode root = parse_ok("a: 1\nb:\nc: ~\nd: ''\ne: \"x\"\nf: |\n  one\n  two\na: again\n");
  ASSERT_EQ(root.kind, YamlNode::Kind::Mapping);
  ASSERT_EQ(root.entries.size(), 7u);
  struct Expect {
    std::string key;
    std::string text;
    YamlStyle style;
    std::size_t line;
    std::size_t column;
  };
  const Expect expected[] = {
      {"a", "1", YamlStyle::Plain, 1, 4},        {"b", "", YamlStyle::Plain, 2, 3},
      {"c", "~", YamlStyle::Plain, 3, 4},        {"d", "", YamlStyle::SingleQuoted, 4, 4},
      {"e", "x", YamlStyle::DoubleQuoted, 5, 4}, {"f", "one\ntwo\n", YamlStyle::Literal, 6, 4},
      {"a", "again", YamlStyle::Plain, 9, 4},
  };
  for (std::size_t i = 0; i < root.entries.size(); ++i) {
    const auto& [key, value] = root.entries[i];
    EXPECT_EQ(key.text, expected[i].key) << i;
    EXPECT_EQ(value.text, expected[i].text) << i;
    EXPECT_EQ(value.style, expected[i].style) << i;
    EXPECT_EQ(value.position, (YamlPosition{expected[i].line, expected[i].column})) << i;
  }
  EXPECT_TRUE(root.entries[1].value.is_empty_value());
  EXPECT_TRUE(root.entries[2].value.is_null());
  // Quotes make the empty text a string, while the unquoted nothing after `b:` is an empty value.
  EXPECT_FALSE(root.entries[3].value.is_null());
}

TEST(YamlTree, EmptyTextsAreAnEmptyPlainValue) {
  for (const std::string text : {"", "# only a comment\n", "---\n", "\n\n"}) {
    YamlNode root = parse_ok(text);
    EXPECT_TRUE(root.is_empty_value()) << text;
  }
}

TEST(YamlTree, AliasesAreCopiesOfTheAnchoredNode) {
  YamlNode root = parse_ok("base: &b {x: 1, y: [a, b]}\ncopy: *b\nscalar: &s word\nagain: *s\n");
  ASSERT_EQ(root.entries.size(), 4u);
  const YamlNode& base = root.entries[0].value;
  const YamlNode& copy = root.entries[1].value;
  ASSERT_EQ(copy.kind, YamlNode::Kind::Mapping);
  ASSERT_EQ(copy.entries.size(), base.entries.size());
  // The alias holds the full content of the anchored node, so each use of an alias adds to the
  // size of the tree.
  EXPECT_EQ(copy.entries[1].value.items.at(1).text, "b");
  EXPECT_EQ(root.entries[3].value.text, "word");
}

TEST(YamlTree, RefusesWhatItCannotRead) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  std::string exactly_at_limit;
  for (std::size_t i = 0; i < kYamlMaxDepth; ++i) exactly_at_limit += "[";
  for (std::size_t i = 0; i < kYamlMaxDepth; ++i) exactly_at_limit += "]";
  // Each level doubles the nodes: without the budget this would be 2^30 nodes.
  std::string laughs = "a0: &a0 [x, x]\n";
  // The first pass gives `a1: &a1 [*a0, *a0]`, so each line refers twice to the one before it.
  for (int i = 1; i <= 30; ++i) laughs += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  // Few nodes, many bytes: one long text aliased over and over.
  std::string wide = "t: &t " + std::string(100000, 'x') + "\nl: [";
  // Together with the last one this makes 401 aliases of 100,000 bytes, about 40 million bytes
  // from a source of little more than 100,000.
  for (int i = 0; i < 400; ++i) wide += "*t, ";
  wide += "*t]\n";
  // An alias that nests its anchor past the depth limit.
  std::string half(100, '[');
  // Neither part passes 128 levels alone, but a hundred brackets inside thirty do. The error is
  // placed at the alias, column 34, behind `b: ` and the thirty brackets.
  std::string deep_alias = "a: &a " + half + std::string(100, ']') + "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";

  struct Case {
    std::string text;
    std::string message;  // empty: any error
    YamlPosition position;
  };
  // An anchor becomes known only once its node is complete, so `&r [*r]` meets an unknown anchor
  // and cannot expand into itself. The row with 200 brackets fails at the 129th, the first past
  // the limit.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "more than one document in the text", {2, 1}},
      {"a: *missing\n", "unknown anchor `missing`", {1, 4}},
      {"a: &r [*r]\n", "unknown anchor `r`", {1, 8}},
      {deep, "nesting deeper than 128 levels", {1, 129}},
      {deep_alias, "nesting deeper than 128 levels", {2, 34}},
      {laughs, "the document expands past the reader's limit (too many aliases)", {}},
      {wide, "the document expands past the reader's limit (too many aliases)", {}},
      {"a: [1, 2\n", "did not find expected ',' or ']' while parsing a flow sequence", {2, 1}},
      {"a: b\n c: d\n", "mapping values are not allowed in this context", {2, 3}},
      {"a: 1\nb: x\xff\n", "invalid leading UTF-8 octet", {2, 5}},
  };
  for (const Case& c : cases) {
    auto node = parse_yaml(c.text);
    ASSERT_FALSE(node.has_value()) << c.text.substr(0, 60);
    if (c.message.empty()) continue;
    EXPECT_EQ(node.error().message, c.message) << c.text.substr(0, 60);
    if (c.position.line != 1 || c.position.column != 1) {
      EXPECT_EQ(node.error().position, c.position) << c.text.substr(0, 60);
    }
  }
  // The limit itself is still allowed; only the level after it is refused.
  EXPECT_TRUE(parse_yaml(exactly_at_limit).has_value());
}

TEST(YamlError, TextNamesTheLineAndColumn) {
  EXPECT_EQ((YamlError{"missing field `x`", {3, 7}}).text(), "missing field `x` at line 3 column 7");
}

TEST(YamlCoreSchema, ResolvesPlainScalars) {
  struct Case {
    std::string text;
    PlainType type;
  };
  // Null and the booleans are known in three spellings, small, capitalised and all capitals, so
  // `nULL` is a string. `yes` and `on` are strings too. A prefix needs digits that fit it: `0x`
  // has none, and 8 is not an octal digit.
  const Case cases[] = {
      {"", PlainType::Null},         {"~", PlainType::Null},         {"null", PlainType::Null},
      {"Null", PlainType::Null},     {"NULL", PlainType::Null},      {"nULL", PlainType::String},
      {"true", PlainType::Bool},     {"False", PlainType::Bool},     {"TRUE", PlainType::Bool},
      {"yes", PlainType::String},    {"on", PlainType::String},      {"tRUE", PlainType::String},
      {"0", PlainType::Int},         {"-12", PlainType::Int},        {"+7", PlainType::Int},
      {"0o17", PlainType::Int},      {"0x1F", PlainType::Int},       {"0x", PlainType::String},
      {"0o8", PlainType::String},    {"1_000", PlainType::String},   {"2.0", PlainType::Float},
      {".5", PlainType::Float},      {"1.", PlainType::Float},       {"1e3", PlainType::Float},
      {"-1.5E-3", PlainType::Float}, {"1e", PlainType::String},      {".", PlainType::String},
      {".inf", PlainType::Float},    {"-.Inf", PlainType::Float},    {".NaN", PlainType::Float},
      {"+.nan", PlainType::String},  {"12:30", PlainType::String},   {"v1.2", PlainType::String},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_plain(c.text), c.type) << c.text;
}

TEST(YamlCoreSchema, ReadsUnsignedIntegers) {
  struct Case {
    std::string text;
    // Absent when the text is no unsigned integer at all, which differs from one that is too
    // large.
    std::optional<std::uint64_t> value;
    bool overflow = false;
  };
  // `0o17` is 1 * 8 + 7 = 15. `-0` is accepted although `-1` is not. The last row is one past the
  // largest 64-bit value: a result is returned with overflow set, and its value is not compared.
  const Case cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"+8", 8},
      {"0x10", 16},
      {"0o17", 15},
      {"-0", 0},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0, true},
  };
  for (const Case& c : cases) {
    auto parsed = plain_unsigned(c.text);
    if (!c.value) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->overflow, c.overflow) << c.text;
    if (!c.overflow) {
      EXPECT_EQ(parsed->value, *c.value) << c.text;
    }
  }
}

TEST(YamlNodeDescription, NamesWhatWasFound) {
  struct Case {
    YamlNode node;
    std::string text;
  };
  // A plain scalar is described by the type it resolves to, in the spelling given, while quotes
  // make `8080` a string.
  const Case cases[] = {
      {YamlNode::scalar(""), "null"},
      {YamlNode::scalar("~"), "null"},
      {YamlNode::scalar("True"), "boolean `True`"},
      {YamlNode::scalar("-3"), "integer `-3`"},
      {YamlNode::scalar("2.5"), "floating point `2.5`"},
      {YamlNode::scalar("word"), "string \"word\""},
      {YamlNode::scalar("8080", YamlStyle::SingleQuoted), "string \"8080\""},
      {YamlNode::scalar("a\"b\n", YamlStyle::DoubleQuoted), "string \"a\\\"b\\n\""},
      {YamlNode::sequence(), "sequence"},
      {YamlNode::mapping(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_yaml_node(c.node), c.text) << c.text;
}

TEST(YamlWriter, QuotesTextsThatWouldReadAsAnotherType) {
  struct Case {
    std::string text;
    std::string written;  // the line written for `k: <text>`
  };
  const std::string long_text(120, 'w');
  // Some quoted texts, such as `yes`, `off` and `12:30`, are strings to resolve_plain but have
  // other types under YAML 1.1, so the writer goes further than this reader needs. `0b2` and
  // `1.2.3` are no number in either and stay plain. Texts with line feeds become a literal block,
  // with `|-` when the final line feed is missing, and a text of 241 characters is not folded.
  const Case cases[] = {
      {"2.0", "k: '2.0'\n"},
      {"10", "k: '10'\n"},
      {"true", "k: 'true'\n"},
      {"False", "k: 'False'\n"},
      {"", "k: ''\n"},
      {"~", "k: '~'\n"},
      {"null", "k: 'null'\n"},
      {"yes", "k: 'yes'\n"},
      {"off", "k: 'off'\n"},
      {"0x1F", "k: '0x1F'\n"},
      {"1e3", "k: '1e3'\n"},
      {".inf", "k: '.inf'\n"},
      {"1_000", "k: '1_000'\n"},
      {"12:30", "k: '12:30'\n"},
      {"2024-01-31", "k: '2024-01-31'\n"},
      {"0b101", "k: '0b101'\n"},
      {"1.2.3", "k: 1.2.3\n"},
      {"192.168.1.20", "k: 192.168.1.20\n"},
      {"-", "k: '-'\n"},
      {"0b2", "k: 0b2\n"},
      {"1a", "k: 1a\n"},
      {"plain words", "k: plain words\n"},
      {"v1.2", "k: v1.2\n"},
      {"redis:7", "k: redis:7\n"},
      {"- dash", "k: '- dash'\n"},
      {"a: b", "k: 'a: b'\n"},
      {"#hash", "k: '#hash'\n"},
      {"it's", "k: it's\n"},
      {"caf\u00e9", "k: caf\u00e9\n"},
      {"one\ntwo\n", "k: |\n  one\n  two\n"},
      {"one\ntwo", "k: |-\n  one\n  two\n"},
      {long_text + " " + long_text, "k: " + long_text + " " + long_text + "\n"},
  };
  for (const Case& c : cases) {
    YamlNode root = YamlNode::mapping();
    root.add("k", YamlNode::scalar(c.text));
    auto written = write_yaml(root);
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(*written, c.written) << c.text;
    YamlNode back = parse_ok(*written);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].value.text, c.text);
  }
}

TEST(YamlWriter, WritesRecordsScalarsAndEmptyCollections) {
  YamlNode root = YamlNode::mapping();
  root.add("flag", YamlNode::boolean(true));
  root.add("port", YamlNode::integer(8080));
  root.add("none", YamlNode::null());
  // add returns the node that now sits in the tree, so the push changes root and not a copy.
  root.add("list", YamlNode::sequence()).items.push_back(YamlNode::scalar("a"));
  root.add("empty_list", YamlNode::sequence());
  root.add("empty_map", YamlNode::mapping());
  root.add("nested", YamlNode::mapping()).add("inner", YamlNode::scalar("x"));
  auto written = write_yaml(root);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written,
            "flag: true\nport: 8080\nnone: null\nlist:\n- a\nempty_list: []\nempty_map: {}\nnested:\n  inner: x\n");
}

TEST(YamlWriter, WritesAParsedTreeBackWithItsMeaning) {
  // The text already has the writer's own layout, so the bytes can be compared. `'10'` must keep
  // its quotes to remain a string, and a value left empty is written as nothing, unlike
  // YamlNode::null, which gives `null`.
  const std::string text =
      "services:\n  web:\n    image: app:1\n    ports:\n    - 8080\n    tty: true\n    name: '10'\n    empty:\n";
  auto written = write_yaml(parse_ok(text));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, text);
}

TEST(YamlWriter, RefusesTextThatIsNotUtf8) {
  YamlNode root = YamlNode::mapping();
  root.add("k", YamlNode::scalar("\xff\xfe"));
  auto written = write_yaml(root);
  ASSERT_FALSE(written.has_value());
  // The wording is left open; the test asks only that the refusal says something.
  EXPECT_FALSE(written.error().message.empty());
}

}  // namespace
}  // namespace zimbrel::records
