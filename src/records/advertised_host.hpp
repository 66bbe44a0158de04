#pragma once

// The JSON and YAML forms of an advertised host and of its category: `host` then `kind`, the
// category as its name.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/hub_config.hpp"
#include "records/json_record.hpp"
#include "records/yaml.hpp"

namespace zimbrel::records {

// The eleven names, in declaration order.
std::span<const std::string_view> json_enum_names(std::type_identity<HostCategory>);

// The category a decoded text names (exact, case-sensitive); any other text fails with "unknown
// variant `{text}`, expected one of `loopback`, ..., `verified-fqdn`" in `message`.
[[nodiscard]] bool host_category_from_name(std::string_view text, HostCategory& out, std::string& message);
// A category in either form: a string naming it, or an object whose one key names it and whose
// value is null.
[[nodiscard]] bool read_host_category_enum_json(JsonReader& reader, HostCategory& out);
// The string form.
[[nodiscard]] bool read_host_category_json(JsonReader& reader, HostCategory& out);
// The object form's key, then its colon.
[[nodiscard]] bool read_host_category_variant_key(JsonReader& reader, HostCategory& out);

// Read through JsonCodec as read_advertised_host_json reads it.
const RecordSpec<AdvertisedHost>& json_record_spec(std::type_identity<AdvertisedHost>);
// `host` then `kind`, as an object or an array of the two.
[[nodiscard]] bool read_advertised_host_json(JsonReader& reader, AdvertisedHost& out);
// A list of them; the first that fails ends the reading.
[[nodiscard]] bool deserialize_advertised_host_list(JsonReader& reader, std::vector<AdvertisedHost>& out);
[[nodiscard]] bool deserialize_advertised_host_list(const nlohmann::json& value, std::vector<AdvertisedHost>& out,
                                                    ReadingError& error);

nlohmann::ordered_json advertised_host_json(const AdvertisedHost& host);
YamlNode advertised_host_yaml(const AdvertisedHost& host);

}  // namespace zimbrel::records
