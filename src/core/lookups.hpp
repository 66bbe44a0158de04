#pragma once

// Lookup closures that operations are handed: given a name, they answer an optional text from a
// list or a map of records, or nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode_space.hpp"

namespace zimbrel::core {

// Answers nothing for every name.
inline std::optional<std::string> lookup_nothing(std::string_view) { return std::nullopt; }

// A copy of the optional text of the first record whose `name` equals the name; nothing when no
// record has it. `text_of` gives a record's text.
template <class Records, class TextOf>
auto record_text_by_name(const Records& records, TextOf text_of) {
  return [&records, text_of](std::string_view name) -> std::optional<std::string> {
    for (const auto& record : records) {
      if (record.name == name) {
        const std::optional<std::string>& text = text_of(record);
        return text;
      }
    }
    return std::nullopt;
  };
}

// The text of the name's record in the map, trimmed of white space; the default when the record is
// missing or its text is blank; nothing when there is no default either.
template <class Map, class TextOf>
auto configured_text_or_default(const Map& records, TextOf text_of, std::optional<std::string> fallback) {
  return [&records, text_of, fallback = std::move(fallback)](std::string_view name) -> std::optional<std::string> {
    if (const auto found = records.find(name); found != records.end()) {
      const std::optional<std::string>& text = text_of(found->second);
      if (text) {
        const std::string_view trimmed = platform::trim_unicode(*text);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
    return fallback;
  };
}

}  // namespace zimbrel::core
