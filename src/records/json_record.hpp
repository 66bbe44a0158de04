#pragma once

// Table-driven record reading over the JSON cursor (text: keys in text order, duplicates refused,
// positions) and over a value parsed before (keys in byte order, no positions). A record type
// declares its table through `json_record_spec(std::type_identity<T>)`, an enumeration of names
// through `json_enum_names(std::type_identity<E>)` (the enumerators being 0, 1, ... in order);
// JsonCodec then reads it as a field, list element or map value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json_reader.hpp"

namespace zimbrel::records {

// How a field is settled when its key is absent (or its element is missing in the array form).
enum class Need : std::uint8_t {
  required,   // absent fails with "missing field"; the array form needs its element
  optional,   // absent gives none; the array form still needs its element (null gives none)
  defaulted,  // absent or a missing trailing element gives the default
};

enum class UnknownKeys : std::uint8_t { skip, refuse };

template <class T>
struct FieldSpec {
  std::string_view key;
  Need need = Need::required;
  bool (*read_text)(JsonReader&, T&) = nullptr;
  bool (*read_value)(const nlohmann::json&, T&, ReadingError&) = nullptr;
  void (*set_default)(T&) = nullptr;  // for Need::defaulted; none leaves the field as constructed
};

template <class T>
struct RecordSpec {
  std::string_view name;  // "DeploymentRecord", as in "struct DeploymentRecord"
  std::span<const FieldSpec<T>> fields;
  bool array_form = true;
  UnknownKeys unknown = UnknownKeys::skip;
  // Records that keep undeclared keys read their values here instead of skipping them.
  bool (*keep_text)(JsonReader&, T&, std::string key) = nullptr;
  bool (*keep_value)(const nlohmann::json&, T&, const std::string& key, ReadingError&) = nullptr;
  // The record's key identifier: the field a key names (its place in `fields`), or -1 for none.
  // `field_of` is given keys as they stand in the text; `field_of_copied`, when set, the keys the
  // reader decoded into a buffer, and the keys of a value parsed before. Without either, keys are
  // compared with the table's own.
  int (*field_of)(std::string_view key) = nullptr;
  int (*field_of_copied)(std::string_view key) = nullptr;
  // The length a short array form is said to lack against: the fields before those added later
  // with defaults (0: every field).
  std::size_t array_length = 0;
  std::size_t said_length() const { return array_length != 0 ? array_length : fields.size(); }
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_name_list(std::span<const std::string_view> names);
std::string json_unknown_variant(std::string_view text, std::span<const std::string_view> names);

namespace json_detail {

std::string struct_expectation(std::string_view name);
std::string invalid_length(std::size_t count, std::string_view name, std::size_t fields);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);

template <class T>
int field_index(const RecordSpec<T>& spec, std::string_view key, bool copied) {
  if (copied && spec.field_of_copied != nullptr) return spec.field_of_copied(key);
  if (spec.field_of != nullptr) return spec.field_of(key);
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
std::string unknown_field_of(const RecordSpec<T>& spec, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.reserve(spec.fields.size());
  for (const auto& field : spec.fields) keys.push_back(field.key);
  return unknown_field(key, keys);
}

template <class T>
bool read_record_object(JsonReader& reader, T& out, const RecordSpec<T>& spec) {
  if (!reader.begin_container()) return false;
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    const int step = reader.next_key(first, key);
    if (step < 0) return false;
    if (step == 0) break;
    const int index = field_index(spec, key, reader.key_copied());
    if (index < 0) {
      if (spec.unknown == UnknownKeys::refuse) return reader.fail_in_container(unknown_field_of(spec, key), '}');
      if (spec.keep_text != nullptr) {
        std::string kept(key);
        if (!reader.member_colon() || !spec.keep_text(reader, out, std::move(kept))) return false;
      } else if (!reader.member_colon() || !reader.skip_value()) {
        return false;
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) {
      return reader.fail_in_container("duplicate field `" + std::string(key) + "`", '}');
    }
    seen |= bit;
    if (!reader.member_colon() || !spec.fields[static_cast<std::size_t>(index)].read_text(reader, out)) return false;
  }
  reader.advance();  // the closing brace: a missing field points after it
  reader.end_container();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) != 0) continue;
    const FieldSpec<T>& field = spec.fields[i];
    if (field.need == Need::required) return reader.fail_message("missing field `" + std::string(field.key) + "`");
    if (field.need == Need::defaulted && field.set_default != nullptr) field.set_default(out);
  }
  return true;
}

template <class T>
bool read_record_array(JsonReader& reader, T& out, const RecordSpec<T>& spec) {
  if (!reader.begin_container()) return false;
  bool first = true;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec<T>& field = spec.fields[i];
    const int step = reader.next_element(first);
    if (step < 0) return false;
    if (step == 0) {
      if (field.need == Need::defaulted) {
        if (field.set_default != nullptr) field.set_default(out);
        continue;
      }
      reader.advance();  // the closing bracket: a short array points after it
      return reader.fail_message(invalid_length(i, spec.name, spec.said_length()));
    }
    if (!field.read_text(reader, out)) return false;
  }
  return reader.end_array();
}

}  // namespace json_detail

// Reads a record in its object form or, where it has one, its array form.
template <class T>
[[nodiscard]] bool read_json_record(JsonReader& reader, T& out, const RecordSpec<T>& spec) {
  const int c = reader.peek_space();
  if (c == '{') return json_detail::read_record_object(reader, out, spec);
  if (c == '[' && spec.array_form) return json_detail::read_record_array(reader, out, spec);
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  return reader.fail_invalid_type(json_detail::struct_expectation(spec.name));
}

// Reads a record from a value parsed before: keys in byte order, no positions, and an array form
// with an element too many fails with "invalid length {n}, expected fewer elements in array".
template <class T>
[[nodiscard]] bool read_json_record(const nlohmann::json& value, T& out, const RecordSpec<T>& spec,
                                    ReadingError& error) {
  if (value.is_object()) {
    std::uint64_t seen = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const int index = json_detail::field_index(spec, key, true);
      if (index < 0) {
        if (spec.unknown == UnknownKeys::refuse) {
          error = ReadingError{json_detail::unknown_field_of(spec, key)};
          return false;
        }
        if (spec.keep_value != nullptr && !spec.keep_value(it.value(), out, key, error)) return false;
        continue;
      }
      seen |= std::uint64_t{1} << index;
      if (!spec.fields[static_cast<std::size_t>(index)].read_value(it.value(), out, error)) return false;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if ((seen & (std::uint64_t{1} << i)) != 0) continue;
      const FieldSpec<T>& field = spec.fields[i];
      if (field.need == Need::required) {
        error = ReadingError{"missing field `" + std::string(field.key) + "`"};
        return false;
      }
      if (field.need == Need::defaulted && field.set_default != nullptr) field.set_default(out);
    }
    return true;
  }
  if (value.is_array() && spec.array_form) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec<T>& field = spec.fields[i];
      if (i >= length) {
        if (field.need == Need::defaulted) {
          if (field.set_default != nullptr) field.set_default(out);
          continue;
        }
        error = ReadingError{json_detail::invalid_length(i, spec.name, spec.said_length())};
        return false;
      }
      if (!field.read_value(value[i], out, error)) return false;
    }
    if (length > spec.fields.size()) {
      error = ReadingError{"invalid length " + std::to_string(length) + ", expected fewer elements in array"};
      return false;
    }
    return true;
  }
  error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected " +
                       json_detail::struct_expectation(spec.name)};
  return false;
}

// An enumeration of names: a string holding one of them, or an object whose one key is one of
// them with the value null.
[[nodiscard]] bool read_json_name(JsonReader& reader, std::size_t& index, std::span<const std::string_view> names);
[[nodiscard]] bool read_json_name(const nlohmann::json& value, std::size_t& index,
                                  std::span<const std::string_view> names, ReadingError& error);
// The pieces such a reader is made of. The name as a string (the text form, or the object form's
// key); the object form up to its key (the opening brace, a key that is a string); the rest of it
// after the key and colon: the value null, then the closing brace.
[[nodiscard]] bool read_variant_name(JsonReader& reader, std::string& text);
[[nodiscard]] bool open_unit_variant(JsonReader& reader);
[[nodiscard]] bool read_unit_variant_rest(JsonReader& reader);

// ---- codecs: how a field's, element's or map value's type is read ----

template <class V>
struct JsonCodec {
  static bool read(JsonReader& reader, V& out) {
    if constexpr (std::is_enum_v<V>) {
      std::size_t index = 0;
      if (!read_json_name(reader, index, json_enum_names(std::type_identity<V>{}))) return false;
      out = static_cast<V>(index);
      return true;
    } else {
      return read_json_record(reader, out, json_record_spec(std::type_identity<V>{}));
    }
  }
  static bool read(const nlohmann::json& value, V& out, ReadingError& error) {
    if constexpr (std::is_enum_v<V>) {
      std::size_t index = 0;
      if (!read_json_name(value, index, json_enum_names(std::type_identity<V>{}), error)) return false;
      out = static_cast<V>(index);
      return true;
    } else {
      return read_json_record(value, out, json_record_spec(std::type_identity<V>{}), error);
    }
  }
};

template <>
struct JsonCodec<std::string> {
  static bool read(JsonReader& reader, std::string& out) { return read_json_text(reader, out); }
  static bool read(const nlohmann::json& value, std::string& out, ReadingError& error) {
    return read_json_text(value, out, error);
  }
};

template <>
struct JsonCodec<bool> {
  static bool read(JsonReader& reader, bool& out) { return read_json_bool(reader, out); }
  static bool read(const nlohmann::json& value, bool& out, ReadingError& error) {
    return read_json_bool(value, out, error);
  }
};

template <class U, std::uint64_t Max>
struct UnsignedCodec {
  static constexpr std::string_view expectation() {
    if constexpr (Max == 0xFF) {
      return "u8";
    } else if constexpr (Max == 0xFFFF) {
      return "u16";
    } else if constexpr (Max == 0xFFFF'FFFF) {
      return "u32";
    } else {
      return "u64";
    }
  }
  static bool read(JsonReader& reader, U& out) {
    std::uint64_t value = 0;
    if (!read_json_unsigned(reader, value, Max, expectation())) return false;
    out = static_cast<U>(value);
    return true;
  }
  static bool read(const nlohmann::json& json, U& out, ReadingError& error) {
    std::uint64_t value = 0;
    if (!read_json_unsigned(json, value, Max, expectation(), error)) return false;
    out = static_cast<U>(value);
    return true;
  }
};

// The widths that have their own value readers read through them.
template <>
struct JsonCodec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xFF> {
  using UnsignedCodec::read;
  static bool read(JsonReader& reader, std::uint8_t& out) { return read_json_u8(reader, out); }
};
template <>
struct JsonCodec<std::uint16_t> : UnsignedCodec<std::uint16_t, 0xFFFF> {};
template <>
struct JsonCodec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xFFFF'FFFF> {
  using UnsignedCodec::read;
  static bool read(JsonReader& reader, std::uint32_t& out) { return read_json_u32(reader, out); }
};
template <>
struct JsonCodec<std::uint64_t> : UnsignedCodec<std::uint64_t, ~std::uint64_t{0}> {
  using UnsignedCodec::read;
  static bool read(JsonReader& reader, std::uint64_t& out) { return read_json_integer(reader, out); }
};

// X or null.
template <class X, class Inner = JsonCodec<X>>
struct OptionalCodec {
  static bool read(JsonReader& reader, std::optional<X>& out) {
    if (reader.peek_space() == 'n') {
      reader.advance();
      out.reset();
      return reader.parse_ident("ull");
    }
    return Inner::read(reader, out.emplace());
  }
  static bool read(const nlohmann::json& value, std::optional<X>& out, ReadingError& error) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return Inner::read(value, out.emplace(), error);
  }
};

template <class X>
struct JsonCodec<std::optional<X>> : OptionalCodec<X> {};

template <>
struct JsonCodec<std::optional<std::string>> {
  static bool read(JsonReader& reader, std::optional<std::string>& out) { return read_optional_text_json(reader, out); }
  static bool read(const nlohmann::json& value, std::optional<std::string>& out, ReadingError& error) {
    return read_optional_text_json(value, out, error);
  }
};

template <class X, class Element = JsonCodec<X>>
struct ListCodec {
  static bool read(JsonReader& reader, std::vector<X>& out) {
    const int c = reader.peek_space();
    if (c != '[') return c < 0 ? reader.fail_peek(JsonSyntax::eof_value) : reader.fail_invalid_type("a sequence");
    if (!reader.begin_container()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const int step = reader.next_element(first);
      if (step < 0) return false;
      if (step == 0) break;
      if (!Element::read(reader, out.emplace_back())) return false;
    }
    return reader.end_array();
  }
  static bool read(const nlohmann::json& value, std::vector<X>& out, ReadingError& error) {
    if (!value.is_array()) {
      error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected a sequence"};
      return false;
    }
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
      if (!Element::read(element, out.emplace_back(), error)) return false;
    }
    return true;
  }
};

template <class X>
struct JsonCodec<std::vector<X>> : ListCodec<X> {};

template <>
struct JsonCodec<std::set<std::string>> {
  static bool read(JsonReader& reader, std::set<std::string>& out);
  static bool read(const nlohmann::json& value, std::set<std::string>& out, ReadingError& error);
};

template <class X, class Inner = JsonCodec<X>>
struct MapCodec {
  static bool read(JsonReader& reader, std::map<std::string, X>& out) {
    const int c = reader.peek_space();
    if (c != '{') return c < 0 ? reader.fail_peek(JsonSyntax::eof_value) : reader.fail_invalid_type("a map");
    if (!reader.begin_container()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      std::string_view key;
      const int step = reader.next_key(first, key);
      if (step < 0) return false;
      if (step == 0) break;
      std::string name(key);
      if (!reader.member_colon()) return false;
      X value{};
      if (!Inner::read(reader, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return reader.end_object();
  }
  static bool read(const nlohmann::json& value, std::map<std::string, X>& out, ReadingError& error) {
    if (!value.is_object()) {
      error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected a map"};
      return false;
    }
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
      X element{};
      if (!Inner::read(it.value(), element, error)) return false;
      out.emplace_hint(out.end(), it.key(), std::move(element));
    }
    return true;
  }
};

template <class X>
struct JsonCodec<std::map<std::string, X>> : MapCodec<X> {};

// ---- fields ----

template <class M>
struct member_pointer_traits;
template <class C, class V>
struct member_pointer_traits<V C::*> {
  using record = C;
  using value = V;
};

template <auto Member>
using member_record_t = typename member_pointer_traits<decltype(Member)>::record;
template <auto Member>
using member_value_t = typename member_pointer_traits<decltype(Member)>::value;

// One field of a record table: its key, how it is settled when absent, and the codec of its type.
template <auto Member, class Codec = JsonCodec<member_value_t<Member>>>
constexpr FieldSpec<member_record_t<Member>> json_field(std::string_view key, Need need = Need::required,
                                                        void (*set_default)(member_record_t<Member>&) = nullptr) {
  using Record = member_record_t<Member>;
  return FieldSpec<Record>{
      key,
      need,
      [](JsonReader& reader, Record& out) { return Codec::read(reader, out.*Member); },
      [](const nlohmann::json& value, Record& out, ReadingError& error) {
        return Codec::read(value, out.*Member, error);
      },
      set_default,
  };
}

}  // namespace zimbrel::records
