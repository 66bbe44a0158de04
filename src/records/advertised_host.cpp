#include "records/advertised_host.hpp"

#include <array>
#include <string>

namespace zimbrel::records {

namespace {

// The names as the hub profile's reader knows them.
const std::array<std::string_view, 11> kCategoryNames = [] {
  std::array<std::string_view, 11> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = host_category_text(static_cast<HostCategory>(i));
  return names;
}();

constexpr std::array advertised_host_fields{
    json_field<&AdvertisedHost::host>("host"),
    json_field<&AdvertisedHost::kind>("kind"),
};

constexpr RecordSpec<AdvertisedHost> advertised_host_spec{"AdvertisedHost", advertised_host_fields};

}  // namespace

std::span<const std::string_view> json_enum_names(std::type_identity<HostCategory>) { return kCategoryNames; }

const RecordSpec<AdvertisedHost>& json_record_spec(std::type_identity<AdvertisedHost>) { return advertised_host_spec; }

nlohmann::ordered_json advertised_host_json(const AdvertisedHost& host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = host.host;
  out["kind"] = std::string(host_category_text(host.kind));
  return out;
}

YamlNode advertised_host_yaml(const AdvertisedHost& host) {
  YamlNode node = YamlNode::mapping();
  node.add("host", YamlNode::scalar(host.host));
  node.add("kind", YamlNode::scalar(std::string(host_category_text(host.kind))));
  return node;
}

}  // namespace zimbrel::records
