/*
 * Turns the text of a hub's credentials file into a HubCredentials value, or into nothing at the
 * first member that does not fit. The loader reads the file and hands its text to the parser, so a
 * caller cannot tell an absent file from a malformed one. The envelope's members are checked but
 * not copied, so the access token stays out of the result.
 */
#include "core/credentials.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace zimbrel::core {

namespace {

// The pointer refers into the JSON object and is good only while that object lives unchanged, so
// callers copy the string to keep it.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::filesystem::path hub_credentials_path(const std::filesystem::path& folder) {
  return folder / kCredentialsFileName;
}

std::optional<HubCredentials> parse_hub_credentials(std::string_view text) {
  // With exceptions off, bad syntax gives a discarded value, which is not an object either, so the
  // next test covers both cases.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  HubCredentials out;
  const auto version = document.find("version");
  // The range is checked before the narrowing cast: 255 passes, while 256 would wrap to 0.
  // Negative numbers and fractions are not unsigned and fail too.
  if (version == document.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint8_t>::max())
    return std::nullopt;
  out.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  const std::string* server = text_member(document, "server");
  const std::string* identifier = text_member(document, "identifier");
  const std::string* authorized_at = text_member(document, "authorizedAt");
  if (server == nullptr || identifier == nullptr || authorized_at == nullptr) return std::nullopt;
  out.server = *server;
  out.identifier = *identifier;
  out.authorized_at = *authorized_at;
  if (const auto issuer = document.find("issuer"); issuer != document.end()) {
    // The issuer may be absent, but a present one that is null or not a string fails the whole
    // document.
    if (!issuer->is_string()) return std::nullopt;
    out.issuer = issuer->get<std::string>();
  }
  const auto envelope = document.find("envelope");
  if (envelope == document.end() || !envelope->is_object()) return std::nullopt;
  for (const char* key : {"token_type", "access_token", "client_id"}) {
    if (text_member(*envelope, key) == nullptr) return std::nullopt;
  }
  if (const auto hosts = document.find("advertised_hosts"); hosts != document.end()) {
    if (!hosts->is_array()) return std::nullopt;
    for (const nlohmann::json& host : *hosts) {
      if (!host.is_object()) return std::nullopt;
      const std::string* name = text_member(host, "host");
      const std::string* kind = text_member(host, "kind");
      if (name == nullptr || kind == nullptr) return std::nullopt;
      // One host of an unknown kind rejects the document; it is not skipped.
      const auto category = records::host_category_from_text(*kind);
      if (!category) return std::nullopt;
      out.advertised_hosts.push_back({*name, *category});
    }
  }
  return out;
}

std::optional<HubCredentials> load_hub_credentials(const std::filesystem::path& folder) {
  auto text = platform::read_file(hub_credentials_path(folder));
  if (!text) return std::nullopt;
  return parse_hub_credentials(*text);
}

}  // namespace zimbrel::core
