/*
 * Reads the discovery document through a field table and sets keys outside it aside in `extra`. A
 * key is first turned into a WellKnownField or kept as itself, and field_place then turns that
 * into a place in well_known_fields, or -1. The two spellings of the ninth key have separate
 * places and settle between themselves through the flags in WellKnownReading, whichever comes
 * first. The caller's document is replaced only once the whole reading has succeeded.
 */
#include "records/well_known.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zimbrel::records {

namespace {

// The document as it is read: the record, and which spellings of key 9 were given. When both
// are, "hub_configure" names the field and the value of "hub_configured" is kept as an undeclared
// key.
struct WellKnownReading {
  WellKnownPlenn document;
  // Set even when the value is null, so a null spelling counts as given.
  bool configure_given = false;
  bool configured_given = false;
};

using TextCodec = JsonCodec<std::optional<std::string>>;

// The member is a template argument, so the lambdas need no captures and the table can be
// constexpr. One reads from the text, the other from a value already parsed.
template <auto Member>
constexpr FieldSpec<WellKnownReading> plenn_field(std::string_view key) {
  return FieldSpec<WellKnownReading>{
      key,
      Need::optional,
      [](JsonReader& reader, WellKnownReading& out) { return TextCodec::read(reader, out.document.*Member); },
      [](const nlohmann::json& value, WellKnownReading& out, ReadingError& error) {
        return TextCodec::read(value, out.document.*Member, error);
      },
      nullptr,
  };
}

constexpr std::string_view kHubConfiguredSpelling = "hub_configured";
constexpr std::string_view kHubConfigureSpelling = "hub_configure";

// An absent text becomes a JSON null, so `extra` still shows that the key was given.
nlohmann::json text_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// "hub_configured": the field, unless "hub_configure" was given before it.
void settle_configured(WellKnownReading& out, std::optional<std::string> value) {
  out.configured_given = true;
  if (out.configure_given) {
    // With "hub_configure": "a" and then "hub_configured": "b", the field stays "a" and `extra`
    // gets "b".
    out.document.extra.insert_or_assign(std::string(kHubConfiguredSpelling), text_json(value));
  } else {
    out.document.hub_configured = std::move(value);
  }
}

// "hub_configure": always the field; a "hub_configured" given before it is set aside.
void settle_configure(WellKnownReading& out, std::optional<std::string> value) {
  out.configure_given = true;
  if (out.configured_given) {
    // The earlier value has to be set aside before the assignment below overwrites it. The result
    // is then the same as for the other order of the two keys.
    out.document.extra.insert_or_assign(std::string(kHubConfiguredSpelling), text_json(out.document.hub_configured));
  }
  out.document.hub_configured = std::move(value);
}

template <void (*Settle)(WellKnownReading&, std::optional<std::string>)>
constexpr FieldSpec<WellKnownReading> spelling_field(std::string_view key) {
  return FieldSpec<WellKnownReading>{
      key,
      Need::optional,
      [](JsonReader& reader, WellKnownReading& out) {
        std::optional<std::string> value;
        if (!TextCodec::read(reader, value)) return false;
        // Reached only after a successful read, so a failed one sets no flag and moves no value.
        Settle(out, std::move(value));
        return true;
      },
      [](const nlohmann::json& json, WellKnownReading& out, ReadingError& error) {
        std::optional<std::string> value;
        if (!TextCodec::read(json, value, error)) return false;
        Settle(out, std::move(value));
        return true;
      },
      nullptr,
  };
}

// The ten declared keys in their order, then the second spelling of key 9, which has a place of
// its own so that each spelling given twice is refused on its own.
constexpr std::array well_known_fields{
    plenn_field<&WellKnownPlenn::name>("name"),
    plenn_field<&WellKnownPlenn::version>("version"),
    plenn_field<&WellKnownPlenn::description>("description"),
    plenn_field<&WellKnownPlenn::issuer>("issuer"),
    plenn_field<&WellKnownPlenn::base_url>("base_url"),
    plenn_field<&WellKnownPlenn::token_endpoint>("token_endpoint"),
    plenn_field<&WellKnownPlenn::jwks_uri>("jwks_uri"),
    plenn_field<&WellKnownPlenn::hub_authorization_endpoint>("hub_authorization_endpoint"),
    spelling_field<settle_configured>(kHubConfiguredSpelling),
    plenn_field<&WellKnownPlenn::device_authorization_endpoint>("device_authorization_endpoint"),
    spelling_field<settle_configure>(kHubConfigureSpelling),
};
// The zero-based place of "hub_configure" in the table above; it has to follow if entries are
// added or moved before it.
constexpr int kHubConfigurePlace = 10;

// The index is cast to the enum, so the first ten table entries must stand in the enum's order.
// The second spelling lies past the loop's range and is answered first.
std::optional<WellKnownField> declared_field(std::string_view key) noexcept {
  if (key == kHubConfigureSpelling) return WellKnownField::hub_configured;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(WellKnownField::device_authorization_endpoint); ++i) {
    if (well_known_fields[i].key == key) return static_cast<WellKnownField>(i);
  }
  return std::nullopt;
}

template <class Key>
int field_place(std::string_view text, const Key& key) noexcept {
  // Both spellings give the same WellKnownField, so the text is looked at again. Otherwise
  // "hub_configure" would get place 8, and a document with both spellings would seem to repeat one
  // key. "issuer" gives 3.
  if (text == kHubConfigureSpelling) return kHubConfigurePlace;
  const auto* field = std::get_if<WellKnownField>(&key);
  return field == nullptr ? -1 : static_cast<int>(*field);
}

bool keep_text(JsonReader& reader, WellKnownReading& out, std::string key) {
  nlohmann::json value;
  // Parsed before the map is touched, so a value that fails to parse adds no entry.
  if (!reader.parse_value(value)) return false;
  out.document.extra.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool keep_value(const nlohmann::json& value, WellKnownReading& out, const std::string& key, ReadingError&) {
  out.document.extra.insert_or_assign(key, value);
  return true;
}

constexpr RecordSpec<WellKnownReading> well_known_spec{
    .name = "WellKnownPlenn",
    .fields = well_known_fields,
    .array_form = false,
    .keep_text = keep_text,
    .keep_value = keep_value,
    .field_of = [](std::string_view key) { return field_place(key, wellknown_field_from_str(key)); },
    .field_of_copied = [](std::string_view key) { return field_place(key, wellknown_field_from_bytes(key)); },
};

}  // namespace

WellKnownKey wellknown_field_from_str(std::string_view key) noexcept {
  if (const auto field = declared_field(key)) return *field;
  return key;
}

WellKnownKeyCopy wellknown_field_from_bytes(std::string_view key) {
  if (const auto field = declared_field(key)) return *field;
  return std::string(key);
}

std::optional<std::string> WellKnownPlenn::extra_text(std::string_view key) const {
  // The map's default comparison takes only std::string keys, hence the copy. A missing key and a
  // value that is not a string give the same empty answer.
  const auto it = extra.find(std::string(key));
  if (it == extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool read_well_known_json(JsonReader& reader, WellKnownPlenn& out) {
  // Read into a local record, so a failure leaves `out` untouched and a success leaves none of its
  // old `extra` keys.
  WellKnownReading reading;
  if (!read_json_record(reader, reading, well_known_spec)) return false;
  out = std::move(reading.document);
  return true;
}

}  // namespace zimbrel::records
