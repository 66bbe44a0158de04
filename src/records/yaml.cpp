/*
 * Reads YAML text into a tree of YamlNode values and writes such a tree back, both through
 * libyaml's events. TreeBuilder keeps the open containers on a stack, replaces aliases with copies
 * and holds the tree to limits of depth, node count and expanded bytes; TreeWriter walks a tree
 * and emits one document. Between them stand the tests for the type a plain scalar has, which the
 * writer uses to quote texts that would read back as something else. The `verbatim` mark joins the
 * two halves: a plain scalar that carries it is written without quotes.
 */
#include "records/yaml.hpp"
#include "platform/debug_text.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <map>
#include <memory>

namespace zimbrel::records {

std::string YamlError::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

bool YamlNode::is_null() const {
  // The same spellings as the Null case of resolve_plain; the two lists have to change together.
  return is_plain() && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

YamlNode YamlNode::scalar(std::string text, YamlStyle style) {
  YamlNode node;
  node.kind = Kind::Scalar;
  node.text = std::move(text);
  node.style = style;
  return node;
}

YamlNode YamlNode::null() {
  YamlNode node = scalar("null");
  // Without the mark the writer would take this for a text that looks like null and put it in
  // quotes. The booleans and integers below need it for the same reason.
  node.verbatim = true;
  return node;
}

YamlNode YamlNode::boolean(bool value) {
  YamlNode node = scalar(value ? "true" : "false");
  node.verbatim = true;
  return node;
}

YamlNode YamlNode::integer(std::uint64_t value) {
  YamlNode node = scalar(fmt::format("{}", value));
  node.verbatim = true;
  return node;
}

YamlNode YamlNode::sequence() {
  YamlNode node;
  node.kind = Kind::Sequence;
  return node;
}

YamlNode YamlNode::mapping() {
  YamlNode node;
  node.kind = Kind::Mapping;
  return node;
}

// The key is not verbatim, so one such as "on" is quoted when written. A key added twice gives two
// entries. The returned reference points into `entries`, so use it before the next add.
YamlNode& YamlNode::add(std::string key, YamlNode value) {
  entries.push_back(YamlEntry{scalar(std::move(key)), std::move(value)});
  return entries.back().value;
}

// ---------------------------------------------------------------------------------------------------
// Core schema

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty text fails, which is what refuses a bare "0x" or a lone sign as a number.
bool all_of(std::string_view text, bool (*predicate)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}

// The prefixes are tested before a sign is removed, so "-0x1F" is no integer: the digits-only test
// stops at the x. A leading zero does not mean octal, so "010" is a decimal integer.
bool is_core_int(std::string_view text) {
  if (text.starts_with("0o")) return all_of(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return all_of(text, is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction;
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over makes it no number: "1.2.3" stops at the second point.
  return i == text.size();
}

bool is_core_float(std::string_view text) {
  if (is_core_float_number(text)) return true;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // Tests the whole text and not `rest`, so a signed "-.nan" remains a string while "-.inf" is a
  // float.
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

}  // namespace

PlainType resolve_plain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return PlainType::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return PlainType::Bool;
  }
  // Integers go first because a decimal one such as "42" also passes the float test.
  if (is_core_int(text)) return PlainType::Int;
  if (is_core_float(text)) return PlainType::Float;
  return PlainType::String;
}

// Decides whether the writer must quote a text: true when it is not a string in the core schema,
// or when the wider tests below match.
bool plain_reads_as_other_type(std::string_view text) {
  if (resolve_plain(text) != PlainType::String) return true;
  // Forms that YAML 1.1 readers (compose among them) take for booleans, numbers, dates or merge keys.
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                                "NO", "on", "On",  "ON",  "off", "Off", "OFF", "<<", "="};
  if (std::find(std::begin(kWords), std::end(kWords), text) != std::end(kWords)) return true;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  if (rest.starts_with("0b")) return all_of(rest.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  // Numbers with '_' or ':' (base 60), and dates: quoting a few more texts than needed costs nothing.
  if (rest.empty() || !(is_digit(rest.front()) || rest.front() == '.')) return false;
  bool digit = false;
  if (std::count(rest.begin(), rest.end(), '.') > 1) return false;  // addresses and versions
  // "1_000", "12:30" and "2024-01-02" consist only of digits and these signs and come out true;
  // "12a" meets a letter outside the set and comes out false.
  for (char c : rest) {
    if (is_digit(c)) {
      digit = true;
    } else if (std::string_view("_:.eE+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // Signs without a digit, such as ".-", are not taken for a number.
  return digit;
}

// Gives no value for a text that is not an integer or is negative. A number too large for 64 bits
// does give an answer, with `overflow` set and `value` holding only the digits read so far.
std::optional<PlainUnsigned> plain_unsigned(std::string_view text) {
  if (!is_core_int(text)) return std::nullopt;
  unsigned base = 10;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    // The prefix goes, so that the loop below sees digits alone.
    text.remove_prefix(2);
  } else if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-') {
    // Negative zero is zero; any other negative number is no unsigned integer.
    if (std::any_of(text.begin() + 1, text.end(), [](char c) { return c != '0'; })) return std::nullopt;
    return PlainUnsigned{};
  }
  PlainUnsigned answer;
  for (char c : text) {
    // Setting bit 0x20 turns a capital into its small letter: 'F' becomes 'f', and 'f' - 'a' + 10
    // is 15.
    unsigned digit = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    // Tested before multiplying, as the product itself could wrap around. For 18446744073709551615
    // the last step has the value 1844674407370955161 and the digit 5, and (UINT64_MAX - 5) / 10
    // is that same number, so it passes. With a last digit of 6 the limit is one lower and the
    // number overflows.
    if (answer.value > (UINT64_MAX - digit) / base) {
      answer.overflow = true;
      return answer;
    }
    answer.value = answer.value * base + digit;
  }
  return answer;
}

std::string describe_yaml_node(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Sequence: return "sequence";
    case YamlNode::Kind::Mapping: return "map";
    case YamlNode::Kind::Scalar: break;
  }
  // Only plain scalars are given a type: 5 is described as an integer, the quoted "5" as a string.
  if (node.is_plain()) {
    switch (resolve_plain(node.text)) {
      case PlainType::Null: return "null";
      case PlainType::Bool: return fmt::format("boolean `{}`", node.text);
      case PlainType::Int: return fmt::format("integer `{}`", node.text);
      case PlainType::Float: return fmt::format("floating point `{}`", node.text);
      case PlainType::String: break;
    }
  }
  return fmt::format("string {}", platform::debug_quoted(node.text));
}

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

// libyaml counts lines and columns from zero, positions here from one.
YamlPosition position_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  // The parser owns buffers that the destructor frees; a copy would free them twice.
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  // Set once an event has been parsed, so a failed parse frees nothing and a second reset does
  // nothing.
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

YamlStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YamlStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YamlStyle::Folded;
    default: return YamlStyle::Plain;
  }
}

struct Frame {
  YamlNode node;
  std::optional<YamlNode> pending_key;  // mappings: a key waiting for its value
  // Recorded only when the container is finished, so an alias inside it cannot refer to the
  // container itself.
  std::string anchor;
};

// Builds the tree from libyaml's events.
class TreeBuilder {
 public:
  // Serves one text: the stack, anchors and counters are not cleared, which is why parse_yaml
  // makes a new builder each time.
  std::expected<YamlNode, YamlError> run(std::string_view text) {
    ParserHandle handle;
    // libyaml reads the caller's bytes in place, so the text must stay alive until the loop is
    // left.
    yaml_parser_set_input_string(&handle.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t documents = 0;
    std::optional<YamlNode> root;
    for (;;) {
      // Declared inside the loop so that each event is freed at the end of its round, also on an
      // early return.
      EventHandle holder;
      if (!yaml_parser_parse(&handle.parser, &holder.event)) return std::unexpected(parser_error(handle.parser, text));
      holder.live = true;
      const yaml_event_t& event = holder.event;
      YamlPosition at = position_of(event.start_mark);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          // A text with no document, such as an empty one or one of comments only, gives an empty
          // plain scalar, which counts as null.
          if (!root) {
            YamlNode empty = YamlNode::scalar("");
            empty.verbatim = true;
            return empty;
          }
          return std::move(*root);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return std::unexpected(YamlError{"more than one document in the text", at});
          break;
        case YAML_SCALAR_EVENT: {
          YamlNode node = YamlNode::scalar(
              std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length),
              style_of(event.data.scalar.style));
          node.position = at;
          node.verbatim = node.style == YamlStyle::Plain;  // written back as it was read
          if (auto failed = count(1, node.text.size(), at, false)) return std::unexpected(*failed);
          if (auto failed = complete(std::move(node), anchor_of(event.data.scalar.anchor), root)) {
            return std::unexpected(*failed);
          }
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
          // Tested before the push, so exactly kYamlMaxDepth containers may be open at once.
          if (stack_.size() >= kYamlMaxDepth) {
            return std::unexpected(YamlError{fmt::format("nesting deeper than {} levels", kYamlMaxDepth), at});
          }
          if (auto failed = count(1, 0, at, false)) return std::unexpected(*failed);
          Frame frame;
          frame.node = is_sequence ? YamlNode::sequence() : YamlNode::mapping();
          frame.node.position = at;
          frame.anchor = anchor_of(is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor);
          stack_.push_back(std::move(frame));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs each end with its start, so the stack has a frame here. It is popped
          // before complete runs, which then finds the parent on top.
          Frame frame = std::move(stack_.back());
          stack_.pop_back();
          if (auto failed = complete(std::move(frame.node), frame.anchor, root)) return std::unexpected(*failed);
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = anchor_of(event.data.alias.anchor);
          auto found = anchors_.find(name);
          if (found == anchors_.end()) {
            return std::unexpected(YamlError{fmt::format("unknown anchor `{}`", name), at});
          }
          const Anchored& anchored = found->second;
          // `depth` counts container levels only, so an alias to a scalar adds none.
          if (stack_.size() + anchored.depth > kYamlMaxDepth) {
            return std::unexpected(YamlError{fmt::format("nesting deeper than {} levels", kYamlMaxDepth), at});
          }
          // The whole copy is charged before it is made, which stops aliases of aliases from
          // growing without bound. A list of ten scalars is 11 nodes, and a list of ten aliases to
          // it is 1 + 10 * 11 = 111.
          if (auto failed = count(anchored.nodes, anchored.bytes, at, true)) return std::unexpected(*failed);
          YamlNode copy = anchored.node;
          // Only the top node takes the alias's place; the nodes below it keep the positions where
          // they were written.
          copy.position = at;
          if (auto failed = complete(std::move(copy), "", root)) return std::unexpected(*failed);
          break;
        }
        default: break;
      }
    }
  }

 private:
  struct Anchored {
    YamlNode node;
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    std::size_t depth = 0;
  };

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(anchor));
  }

  static YamlError parser_error(const yaml_parser_t& parser, std::string_view text) {
    std::string message = parser.problem != nullptr ? parser.problem : "the text is not YAML";
    if (parser.context != nullptr) message = fmt::format("{} {}", message, parser.context);
    if (parser.error == YAML_READER_ERROR) {
      // Reader errors carry a byte offset rather than a mark: count lines and bytes up to it.
      std::string_view before = text.substr(0, std::min(parser.problem_offset, text.size()));
      std::size_t line_start = before.rfind('\n');
      std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
      std::size_t column = before.size() - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
      return YamlError{message, {line, column}};
    }
    return YamlError{message, position_of(parser.problem_mark)};
  }

  std::optional<YamlError> count(std::size_t nodes, std::size_t bytes, YamlPosition at, bool expanded) {
    nodes_ += nodes;
    // Bytes are charged only for alias copies, nodes for everything.
    if (expanded) expanded_bytes_ += bytes;
    if (nodes_ > kYamlMaxNodes || expanded_bytes_ > kYamlMaxExpandedBytes) {
      return YamlError{"the document expands past the reader's limit (too many aliases)", at};
    }
    return std::nullopt;
  }

  // Adds up a node and all below it, keys included. [[1]] measures 3 nodes and a depth of 2.
  static void measure(const YamlNode& node, std::size_t depth, Anchored& into) {
    into.nodes += 1;
    into.bytes += node.text.size();
    if (node.kind != YamlNode::Kind::Scalar) into.depth = std::max(into.depth, depth + 1);
    for (const YamlNode& item : node.items) measure(item, depth + 1, into);
    for (const auto& [key, value] : node.entries) {
      measure(key, depth + 1, into);
      measure(value, depth + 1, into);
    }
  }

  // Places a finished node into its parent, or makes it the root.
  std::optional<YamlError> complete(YamlNode node, const std::string& anchor, std::optional<YamlNode>& root) {
    if (!anchor.empty()) {
      Anchored anchored;
      measure(node, 0, anchored);
      anchored.node = node;
      // An anchor name used again means the later node from here on; earlier aliases already hold
      // their own copies.
      anchors_.insert_or_assign(anchor, std::move(anchored));
    }
    if (stack_.empty()) {
      root = std::move(node);
      return std::nullopt;
    }
    Frame& parent = stack_.back();
    if (parent.node.kind == YamlNode::Kind::Sequence) {
      parent.node.items.push_back(std::move(node));
    } else if (!parent.pending_key) {
      // A mapping's children arrive as key, value, key, value, so with no key waiting this node is
      // one, even if it is a container. Repeated keys are not merged or refused here.
      parent.pending_key = std::move(node);
    } else {
      parent.node.entries.push_back(YamlEntry{std::move(*parent.pending_key), std::move(node)});
      parent.pending_key.reset();
    }
    return std::nullopt;
  }

  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t expanded_bytes_ = 0;
};

}  // namespace

std::expected<YamlNode, YamlError> parse_yaml(std::string_view text) { return TreeBuilder().run(text); }

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

struct EmitterHandle {
  yaml_emitter_t emitter;
  std::string out;
  EmitterHandle() {
    yaml_emitter_initialize(&emitter);
    // libyaml keeps `this` for its write callback, so the handle has to stay at its address.
    yaml_emitter_set_output(&emitter, &EmitterHandle::write, this);
    yaml_emitter_set_unicode(&emitter, 1);
    // A negative width means no limit, so long texts are not folded over several lines.
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_indent(&emitter, 2);
    yaml_emitter_set_break(&emitter, YAML_LN_BREAK);
  }
  ~EmitterHandle() { yaml_emitter_delete(&emitter); }
  EmitterHandle(const EmitterHandle&) = delete;
  EmitterHandle& operator=(const EmitterHandle&) = delete;

  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<EmitterHandle*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    // Nonzero tells libyaml that the bytes were taken.
    return 1;
  }
};

class TreeWriter {
 public:
  std::expected<std::string, YamlError> run(const YamlNode& root) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (!emit(event)) return std::unexpected(error());
    // The final 1 makes the document's start implicit, so no "---" is written; the end event below
    // likewise leaves out "...".
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!emit(event)) return std::unexpected(error());
    if (!node(root)) return std::unexpected(error());
    yaml_document_end_event_initialize(&event, 1);
    if (!emit(event)) return std::unexpected(error());
    yaml_stream_end_event_initialize(&event);
    if (!emit(event)) return std::unexpected(error());
    // The text is moved out, so a writer serves a single run.
    return std::move(handle_.out);
  }

 private:
  // libyaml takes over the event and frees it even on failure, so callers reuse their variable
  // without deleting it.
  bool emit(yaml_event_t& event) { return yaml_emitter_emit(&handle_.emitter, &event) != 0; }

  YamlError error() const {
    std::string problem = handle_.emitter.problem != nullptr ? handle_.emitter.problem : "the YAML writer failed";
    // A message set by node goes first, since the emitter has no problem of its own to report when
    // an event could not be made.
    if (problem_.size() > 0) problem = problem_;
    return YamlError{problem, {}};
  }

  static yaml_scalar_style_t scalar_style(const YamlNode& node) {
    switch (node.style) {
      case YamlStyle::SingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
      case YamlStyle::DoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      case YamlStyle::Literal: return YAML_LITERAL_SCALAR_STYLE;
      case YamlStyle::Folded: return YAML_FOLDED_SCALAR_STYLE;
      case YamlStyle::Plain: break;
    }
    // Has to come before the tests below, or a null, boolean or number would be quoted into a
    // string.
    if (node.verbatim) return YAML_PLAIN_SCALAR_STYLE;
    if (node.text.find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
    if (plain_reads_as_other_type(node.text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    // libyaml falls back to a quoted style where plain is not allowed.
    return YAML_ANY_SCALAR_STYLE;
  }

  bool node(const YamlNode& value) {
    yaml_event_t event;
    switch (value.kind) {
      case YamlNode::Kind::Scalar: {
        yaml_scalar_style_t style = scalar_style(value);
        // libyaml copies the text and leaves the original unchanged, which is why the const can be
        // cast away. The two 1s let the scalar stand without a tag, whether plain or quoted.
        if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.text.data())),
                                          static_cast<int>(value.text.size()), 1, 1, style)) {
          problem_ = "a text is not valid UTF-8";
          return false;
        }
        return emit(event);
      }
      case YamlNode::Kind::Sequence: {
        // An empty list is asked for in flow style, so it is written as []; the empty mapping
        // below becomes {} in the same way.
        yaml_sequence_style_t style = value.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, style);
        if (!emit(event)) return false;
        for (const YamlNode& item : value.items) {
          if (!node(item)) return false;
        }
        yaml_sequence_end_event_initialize(&event);
        return emit(event);
      }
      case YamlNode::Kind::Mapping: {
        yaml_mapping_style_t style = value.entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, style);
        if (!emit(event)) return false;
        for (const auto& [key, item] : value.entries) {
          // The key goes out directly before its value, since libyaml tells them apart only by
          // their order.
          if (!node(key) || !node(item)) return false;
        }
        yaml_mapping_end_event_initialize(&event);
        return emit(event);
      }
    }
    return false;
  }

  EmitterHandle handle_;
  std::string problem_;
};

}  // namespace

std::expected<std::string, YamlError> write_yaml(const YamlNode& root) { return TreeWriter().run(root); }

}  // namespace zimbrel::records
