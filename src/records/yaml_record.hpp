#pragma once

// Reading records from the YAML tree: value kinds (text, flag, u16, u32, optional, list, map, record)
// and the record rules (known keys matched exactly, others skipped, a repeated field refused before its
// value is read, the first absent required field in declaration order reported).

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/yaml.hpp"

namespace zimbrel::records::yaml_read {

template <class T>
using Result = std::expected<T, YamlError>;
using Status = std::expected<void, YamlError>;

inline std::unexpected<YamlError> fail(std::string message, YamlPosition at) {
  return std::unexpected(YamlError{std::move(message), at});
}

inline std::unexpected<YamlError> type_error(const YamlNode& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_yaml_node(found), expected), found.position);
}

// Any scalar, as written.
inline Result<std::string> text(const YamlNode& node) {
  if (!node.is_scalar()) return type_error(node, "a string");
  return node.text;
}

inline Result<bool> boolean(const YamlNode& node) {
  if (node.is_plain()) {
    const std::string& t = node.text;
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
  }
  return type_error(node, "a boolean");
}

template <class Int>
Result<Int> unsigned_integer(const YamlNode& node, std::string_view expected) {
  std::optional<PlainUnsigned> parsed;
  if (node.is_plain()) parsed = plain_unsigned(node.text);
  if (!parsed) return type_error(node, expected);
  if (parsed->overflow || parsed->value > std::numeric_limits<Int>::max()) {
    std::string shown = parsed->overflow ? node.text : fmt::format("{}", parsed->value);
    if (!shown.empty() && shown.front() == '+') shown.erase(0, 1);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", shown, expected), node.position);
  }
  return static_cast<Int>(parsed->value);
}

inline Result<std::uint16_t> u16(const YamlNode& node) { return unsigned_integer<std::uint16_t>(node, "u16"); }
inline Result<std::uint32_t> u32(const YamlNode& node) { return unsigned_integer<std::uint32_t>(node, "u32"); }

// Nothing after the key, or a plain null, is none; anything else is read by `reader`.
template <class Reader>
auto optional(Reader reader) {
  return [reader](const YamlNode& node) -> Result<std::optional<typename decltype(reader(node))::value_type>> {
    if (node.is_null()) return std::nullopt;
    auto value = reader(node);
    if (!value) return std::unexpected(value.error());
    return std::optional(std::move(*value));
  };
}

// A sequence; nothing after the key is the empty list.
template <class Reader>
auto list(Reader reader, std::string_view expected = "a sequence") {
  return [reader, expected](const YamlNode& node) -> Result<std::vector<typename decltype(reader(node))::value_type>> {
    std::vector<typename decltype(reader(node))::value_type> items;
    if (node.is_empty_value()) return items;
    if (node.kind != YamlNode::Kind::Sequence) return type_error(node, expected);
    items.reserve(node.items.size());
    for (const YamlNode& item : node.items) {
      auto value = reader(item);
      if (!value) return std::unexpected(value.error());
      items.push_back(std::move(*value));
    }
    return items;
  };
}

// A mapping from text to text, ordered by key; a repeated key keeps its later value.
inline Result<std::map<std::string, std::string>> text_map(const YamlNode& node) {
  std::map<std::string, std::string> map;
  if (node.is_empty_value()) return map;
  if (node.kind != YamlNode::Kind::Mapping) return type_error(node, "a map");
  for (const auto& [key, value] : node.entries) {
    auto name = text(key);
    if (!name) return std::unexpected(name.error());
    auto item = text(value);
    if (!item) return std::unexpected(item.error());
    map.insert_or_assign(std::move(*name), std::move(*item));
  }
  return map;
}

// One field of a record: its key, whether it must be present, and how its value is read into the record.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const YamlNode&, T&)> read;
};

template <class T, class Member, class Reader>
Field<T> field(std::string_view key, bool required, Member T::*member, Reader reader) {
  return Field<T>{key, required, [member, reader](const YamlNode& node, T& record) -> Status {
                    auto value = reader(node);
                    if (!value) return std::unexpected(value.error());
                    record.*member = std::move(*value);
                    return {};
                  }};
}

// A required field.
template <class T, class Member, class Reader>
Field<T> required(std::string_view key, Member T::*member, Reader reader) {
  return field(key, true, member, reader);
}

// A field whose absence keeps the record's default (none for an optional member).
template <class T, class Member, class Reader>
Field<T> defaulted(std::string_view key, Member T::*member, Reader reader) {
  return field(key, false, member, reader);
}

// An optional member: absent, nothing or null is none.
template <class T, class Member, class Reader>
Field<T> optional_field(std::string_view key, std::optional<Member> T::*member, Reader reader) {
  return field(key, false, member, optional(reader));
}

// Reads a record by the record rules. `expected` names it in a type error ("struct GatewayBlock").
template <class T>
Result<T> record(const YamlNode& node, std::string_view expected, const std::vector<Field<T>>& fields) {
  if (node.kind != YamlNode::Kind::Mapping && !node.is_empty_value()) return type_error(node, expected);
  T value{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, item] : node.entries) {
    if (!key.is_scalar()) return type_error(key, "field identifier");
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key.text) ++index;
    if (index == fields.size()) continue;
    if (seen[index]) return fail(fmt::format("duplicate field `{}`", key.text), key.position);
    seen[index] = true;
    if (auto status = fields[index].read(item, value); !status) return std::unexpected(status.error());
  }
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (!seen[index] && fields[index].required) {
      return fail(fmt::format("missing field `{}`", fields[index].key), node.position);
    }
  }
  return value;
}

}  // namespace zimbrel::records::yaml_read
