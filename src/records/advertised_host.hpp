#pragma once

// The JSON and YAML forms of an advertised host and of its category: `host` then `kind`, the
// category as its name.

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/hub_config.hpp"
#include "records/json_record.hpp"
#include "records/yaml.hpp"

namespace zimbrel::records {

// The eleven names, in declaration order.
std::span<const std::string_view> json_enum_names(std::type_identity<HostCategory>);
// Read through JsonCodec: a category is a name, or (in JSON) an object whose one key is the name
// and whose value is null.
const RecordSpec<AdvertisedHost>& json_record_spec(std::type_identity<AdvertisedHost>);

nlohmann::ordered_json advertised_host_json(const AdvertisedHost& host);
YamlNode advertised_host_yaml(const AdvertisedHost& host);

}  // namespace zimbrel::records
