/*
 * Defines plain aggregates and enums together with the tables that map them to JSON names. Each
 * type is tied to its table by an overload taking a std::type_identity tag, so an unqualified call
 * finds it by argument-dependent lookup in this namespace. The tables are function-local statics,
 * which keeps the returned spans and references valid after the call. Defaulted equality lets a
 * test compare whole records after a round trip.
 */
#pragma once

// Small records for exercising the record rules on every kind of field.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json_record.hpp"

namespace zimbrel::records::testing {

enum class Shade { red, light_blue, dark };
enum class Side { left, right };
enum class Only { only };

inline std::span<const std::string_view> json_enum_names(std::type_identity<Shade>) {
  // Names follow enumerator order: Shade::light_blue has value 1, and names[1] is "light-blue",
  // spelled with a hyphen where the enumerator has an underscore. Reordering either list alone
  // breaks that match.
  static constexpr std::array<std::string_view, 3> names{"red", "light-blue", "dark"};
  return names;
}
inline std::span<const std::string_view> json_enum_names(std::type_identity<Side>) {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
  return names;
}
inline std::span<const std::string_view> json_enum_names(std::type_identity<Only>) {
  static constexpr std::array<std::string_view, 1> names{"only"};
  return names;
}

// A record with one field of every kind: required, optional, and defaulted ones.
struct Sample {
  std::string name;
  // An absent note and an empty one compare unequal, since nullopt differs from an optional
  // holding "".
  std::optional<std::string> note;
  std::uint32_t count = 0;
  Shade shade = Shade::red;
  Side side = Side::left;
  Only only = Only::only;
  std::map<std::string, std::string> labels;
  std::set<std::string> tags;
  std::vector<std::uint32_t> steps;
  bool on = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};

inline const RecordSpec<Sample>& json_record_spec(std::type_identity<Sample>) {
  // The lambdas for count and on set 7 and true, unlike the member initializers 0 and false, so a
  // test can tell a lambda's default from an untouched member.
  static constexpr std::array fields{
      json_field<&Sample::name>("name"),
      json_field<&Sample::note>("note", Need::optional),
      json_field<&Sample::count>("count", Need::defaulted, [](Sample& s) { s.count = 7; }),
      json_field<&Sample::shade>("shade", Need::defaulted),
      json_field<&Sample::side>("side", Need::defaulted),
      json_field<&Sample::only>("only", Need::defaulted),
      json_field<&Sample::labels>("labels", Need::defaulted),
      json_field<&Sample::tags>("tags", Need::defaulted),
      json_field<&Sample::steps>("steps", Need::defaulted),
      json_field<&Sample::on>("on", Need::defaulted, [](Sample& s) { s.on = true; }),
  };
  static constexpr RecordSpec<Sample> spec{"Sample", fields};
  return spec;
}

// Every field defaulted, and keys it does not declare refused.
struct Strict {
  bool alpha = false;
  bool beta = false;
  bool gamma = false;
  friend bool operator==(const Strict&, const Strict&) = default;
};

inline const RecordSpec<Strict>& json_record_spec(std::type_identity<Strict>) {
  // Only gamma has a lambda, and it sets true against the initializer's false; alpha and beta name
  // no default of their own.
  static constexpr std::array fields{
      json_field<&Strict::alpha>("alpha", Need::defaulted),
      json_field<&Strict::beta>("beta", Need::defaulted),
      json_field<&Strict::gamma>("gamma", Need::defaulted, [](Strict& s) { s.gamma = true; }),
  };
  // The array-form flag is spelled out as true because the unknown-key policy comes after it in
  // the argument list.
  static constexpr RecordSpec<Strict> spec{"Strict", fields, true, UnknownKeys::refuse};
  return spec;
}

// A record of one field.
struct Single {
  std::string value;
  friend bool operator==(const Single&, const Single&) = default;
};

inline const RecordSpec<Single>& json_record_spec(std::type_identity<Single>) {
  static constexpr std::array fields{json_field<&Single::value>("value")};
  static constexpr RecordSpec<Single> spec{"Single", fields};
  return spec;
}

// The same record, read only in its object form (no array form).
inline const RecordSpec<Single>& single_object_only_spec() {
  static constexpr std::array fields{json_field<&Single::value>("value")};
  // Shares the name "Single" and the field "value" with the tagged spec, differing only in the
  // false flag. Tag lookup never reaches this one, so callers must name this function.
  static constexpr RecordSpec<Single> spec{"Single", fields, false};
  return spec;
}

}  // namespace zimbrel::records::testing
