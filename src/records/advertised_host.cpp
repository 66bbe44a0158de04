/*
 * Reads and writes advertised hosts as JSON and writes them as YAML. Reading comes in two kinds,
 * from a JsonReader and from an already parsed document; for a host both go through
 * advertised_host_spec, whose field table names the members and their codecs. Category names come
 * from host_category_text, and each reader path here ends in host_category_from_name, which turns
 * a name into its value or words the error. The bool results must be checked, as they are the sign
 * of failure.
 */
#include "records/advertised_host.hpp"

#include <array>
#include <string>
#include <utility>

namespace zimbrel::records {

namespace {

// The names as the hub profile's reader knows them.
const std::array<std::string_view, 11> kCategoryNames = [] {
  std::array<std::string_view, 11> names{};
  // The cast counts on the categories having the values 0 to 10 without gaps. A category added
  // after them needs a larger array, or the list of expected names in the error would lack it.
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = host_category_text(static_cast<HostCategory>(i));
  return names;
}();

// Gives the field table one pair of overloads for `kind`: a JsonReader goes to the reader of both
// forms below, a parsed value to the general JsonCodec.
struct HostCategoryCodec {
  static bool read(JsonReader& reader, HostCategory& out) { return read_host_category_enum_json(reader, out); }
  static bool read(const nlohmann::json& value, HostCategory& out, ReadingError& error) {
    return JsonCodec<HostCategory>::read(value, out, error);
  }
};

// A field added here reaches both kinds of reading, but not advertised_host_json and
// advertised_host_yaml, which name their fields themselves.
constexpr std::array advertised_host_fields{
    json_field<&AdvertisedHost::host>("host"),
    json_field<&AdvertisedHost::kind, HostCategoryCodec>("kind"),
};

constexpr RecordSpec<AdvertisedHost> advertised_host_spec{"AdvertisedHost", advertised_host_fields};

// Lets ListCodec read each element of a list from either kind of input.
struct AdvertisedHostCodec {
  static bool read(JsonReader& reader, AdvertisedHost& out) { return read_advertised_host_json(reader, out); }
  static bool read(const nlohmann::json& value, AdvertisedHost& out, ReadingError& error) {
    return read_json_record(value, out, advertised_host_spec, error);
  }
};

}  // namespace

// The type_identity argument carries no data; its type alone selects this overload.
std::span<const std::string_view> json_enum_names(std::type_identity<HostCategory>) { return kCategoryNames; }

const RecordSpec<AdvertisedHost>& json_record_spec(std::type_identity<AdvertisedHost>) { return advertised_host_spec; }

// Sets `out` only on success and `message` only on failure.
bool host_category_from_name(std::string_view text, HostCategory& out, std::string& message) {
  if (const auto category = host_category_from_text(text)) {
    out = *category;
    return true;
  }
  message = json_unknown_variant(text, kCategoryNames);
  return false;
}

bool read_host_category_enum_json(JsonReader& reader, HostCategory& out) {
  // A quote means the string form, such as "loopback"; anything else has to open the object form,
  // such as {"loopback": null}. The calls joined by && follow the order of the input, and the
  // first failure ends the reading.
  if (reader.peek_space() == '"') return read_host_category_json(reader, out);
  return open_unit_variant(reader) && read_host_category_variant_key(reader, out) && read_unit_variant_rest(reader);
}

bool read_host_category_json(JsonReader& reader, HostCategory& out) {
  std::string text;
  if (!read_variant_name(reader, text)) return false;
  std::string message;
  // The reader is told of the failure only when the name is unknown; read_variant_name returns its
  // own failure above.
  return host_category_from_name(text, out, message) || reader.fail_message(std::move(message));
}

// An object's key is a JSON string too, so the string form's reader serves for it.
bool read_host_category_variant_key(JsonReader& reader, HostCategory& out) {
  return read_host_category_json(reader, out) && reader.member_colon();
}

bool read_advertised_host_json(JsonReader& reader, AdvertisedHost& out) {
  return read_json_record(reader, out, advertised_host_spec);
}

bool deserialize_advertised_host_list(JsonReader& reader, std::vector<AdvertisedHost>& out) {
  return ListCodec<AdvertisedHost, AdvertisedHostCodec>::read(reader, out);
}

bool deserialize_advertised_host_list(const nlohmann::json& value, std::vector<AdvertisedHost>& out,
                                      ReadingError& error) {
  return ListCodec<AdvertisedHost, AdvertisedHostCodec>::read(value, out, error);
}

// An ordered_json keeps the order of insertion, so these assignments fix the order of the output.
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
