/*
 * Reads enumeration names and sets of strings from JSON, both through the text cursor and from
 * values parsed before, and words the errors for unknown names, unknown fields and short arrays. A
 * name may stand as a string or as the one key of an object whose value is null. Both forms end in
 * a lookup that gives the name's place in the caller's list, which the enum codec casts to the
 * enumerator, so the list must follow enumerator order. Over text, the object form runs as opening
 * brace, key, colon, then the rest, and the first failure stops the chain.
 */
#include "records/json_record.hpp"

namespace zimbrel::records {

// Callers must settle an empty list themselves, as the two here do: it would fall to the last
// branch and give a bare "one of ".
std::string json_name_list(std::span<const std::string_view> names) {
  std::string out;
  const auto quoted = [&](std::string_view name) {
    out.push_back('`');
    out += name;
    out.push_back('`');
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string json_unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(text) + "`, there are no variants";
  return "unknown variant `" + std::string(text) + "`, expected " + json_name_list(names);
}

namespace json_detail {

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

// `count` is how many elements were found and `fields` how many were wanted; only the latter picks
// the singular, so 0 of 1 ends in "with 1 element".
std::string invalid_length(std::size_t count, std::string_view name, std::size_t fields) {
  return "invalid length " + std::to_string(count) + ", expected struct " + std::string(name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + json_name_list(keys);
}

}  // namespace json_detail

namespace {

// Compares exact bytes, case included; if a name is listed twice, the first place wins.
int name_index(std::string_view text, std::span<const std::string_view> names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// The name itself, read as a string; an unknown one points just after it.
bool read_name_text(JsonReader& reader, std::size_t& index, std::span<const std::string_view> names) {
  std::string text;
  if (!read_variant_name(reader, text)) return false;
  const int found = name_index(text, names);
  // The string is already consumed here, so the cursor stands past its closing quote.
  if (found < 0) return reader.fail_message(json_unknown_variant(text, names));
  index = static_cast<std::size_t>(found);
  return true;
}

}  // namespace

bool read_variant_name(JsonReader& reader, std::string& text) {
  const int c = reader.peek_space();
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  if (c != '"') return reader.fail_invalid_type("variant identifier");
  return reader.read_string(text);
}

bool open_unit_variant(JsonReader& reader) {
  const int c = reader.peek_space();
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  if (c != '{') return reader.fail_peek(JsonSyntax::expected_value);
  // Takes one nesting level, which read_unit_variant_rest gives back after the null.
  if (!reader.begin_container()) return false;
  // The object's key names the variant; a key of another kind is no key at all.
  const int key = reader.peek_space();
  // End of text and '}' pass through, leaving read_variant_name, the next step, to report the
  // absent key.
  if (key >= 0 && key != '"' && key != '}') return reader.fail_peek(JsonSyntax::key_must_be_string);
  return true;
}

bool read_unit_variant_rest(JsonReader& reader) {
  const int value = reader.peek_space();
  if (value < 0) return reader.fail_peek(JsonSyntax::eof_value);
  if (value != 'n') return reader.fail_invalid_type("unit");
  reader.advance();
  if (!reader.parse_ident("ull")) return false;
  reader.end_container();
  const int close = reader.peek_space();
  if (close == '}') {
    reader.advance();
    return true;
  }
  // Anything but '}' after the null fails here, a comma included, so `{"a":null,"b":null}` is
  // refused at the comma.
  return reader.fail_here(close < 0 ? JsonSyntax::eof_object : JsonSyntax::expected_value);
}

// In the object form `index` is set before the null is checked, so it may have changed even when
// the answer is false.
bool read_json_name(JsonReader& reader, std::size_t& index, std::span<const std::string_view> names) {
  if (reader.peek_space() == '"') return read_name_text(reader, index, names);
  return open_unit_variant(reader) && read_name_text(reader, index, names) && reader.member_colon() &&
         read_unit_variant_rest(reader);
}

bool read_json_name(const nlohmann::json& value, std::size_t& index, std::span<const std::string_view> names,
                    ReadingError& error) {
  // Both point into `value`, so nothing is copied; `unit` stays null for the string form, which
  // has no null to check.
  const std::string* text = nullptr;
  const nlohmann::json* unit = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Also refuses an empty object, so begin() below has an entry to point to.
    if (value.size() != 1) {
      error = ReadingError{"invalid value: map, expected map with a single key"};
      return false;
    }
    text = &value.begin().key();
    unit = &value.begin().value();
  } else {
    error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected string or map"};
    return false;
  }
  // The name is checked before its value, as in the text form: an unknown name with a non-null
  // value is reported as unknown.
  const int found = name_index(*text, names);
  if (found < 0) {
    error = ReadingError{json_unknown_variant(*text, names)};
    return false;
  }
  if (unit != nullptr && !unit->is_null()) {
    error = ReadingError{"invalid type: " + describe_json_value(*unit) + ", expected unit"};
    return false;
  }
  index = static_cast<std::size_t>(found);
  return true;
}

// Repeated elements collapse without error: `["b","a","b"]` gives a and b. A value of the wrong
// type leaves `out` untouched, while a failure inside the list leaves the elements read so far.
bool JsonCodec<std::set<std::string>>::read(JsonReader& reader, std::set<std::string>& out) {
  const int c = reader.peek_space();
  if (c != '[') return c < 0 ? reader.fail_peek(JsonSyntax::eof_value) : reader.fail_invalid_type("a sequence");
  if (!reader.begin_container()) return false;
  out.clear();
  bool first = true;
  std::string text;
  for (;;) {
    const int step = reader.next_element(first);
    if (step < 0) return false;
    if (step == 0) break;
    if (!read_json_text(reader, text)) return false;
    out.insert(text);
  }
  // next_element leaves the ']' unconsumed, so it is taken here.
  return reader.end_array();
}

bool JsonCodec<std::set<std::string>>::read(const nlohmann::json& value, std::set<std::string>& out,
                                            ReadingError& error) {
  if (!value.is_array()) {
    error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected a sequence"};
    return false;
  }
  // Cleared only once the type is known to fit; a bad element later leaves a partly filled set.
  out.clear();
  std::string text;
  for (const auto& element : value) {
    if (!read_json_text(element, text, error)) return false;
    out.insert(text);
  }
  return true;
}

}  // namespace zimbrel::records
