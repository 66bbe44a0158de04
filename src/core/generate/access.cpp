/*
 * Assembles the JSON document that tells a user how to reach a hub: its gateway address, sign-in
 * data and service endpoints. access_address first settles scheme, host and port from the
 * configuration; build_access_document passes that to service_endpoint_json for the identity
 * server and each enabled service with an identifier, and access_document_text turns the result
 * into text.
 */
#include "core/generate/access.hpp"

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/generate/shared.hpp"
#include "platform/files.hpp"

namespace zimbrel::core {

// The first advertised host is used unless "localhost" is anywhere in the list, which then wins;
// an empty list also gives "localhost".
AccessAddress access_address(const records::HubConfig& config, const records::OstelBlock& ostel) {
  std::string host = "localhost";
  if (!ostel.advertised_hosts.empty()) {
    host = ostel.advertised_hosts.front().host;
    for (const records::AdvertisedHost& advertised : ostel.advertised_hosts) {
      if (advertised.host == "localhost") {
        host = advertised.host;
        break;
      }
    }
  }
  AccessAddress address;
  const records::GatewayBlock& gateway = config.gateway;
  address.scheme = gateway.ssl ? "https" : "http";
  address.port = gateway.ssl ? gateway.exposed_https_port.value_or(443) : gateway.exposed_http_port.value_or(80);
  const std::uint16_t default_port = gateway.ssl ? 443 : 80;
  address.gateway_url = address.port == default_port ? fmt::format("{}://{}", address.scheme, host)
                                                     : fmt::format("{}://{}:{}", address.scheme, host, address.port);
  return address;
}

// The health URL goes to localhost with the port spelled out, whatever host is advertised; only
// the public URL uses the gateway address. An entry already stored under the same service name is
// replaced.
void service_endpoint_json(nlohmann::json& services, const AccessAddress& address, std::string_view service,
                           std::string_view path_segment, std::string_view identifier, std::string_view health_path) {
  services[std::string(service)] = {
      {"health_url",
       fmt::format("{}://localhost:{}/{}/{}?format=json", address.scheme, address.port, path_segment, health_path)},
      {"identifier", identifier},
      {"url", fmt::format("{}/{}", address.gateway_url, path_segment)},
  };
}

nlohmann::json build_access_document(const records::HubConfig& config, const records::OstelBlock& ostel) {
  const AccessAddress address = access_address(config, ostel);
  nlohmann::json services = nlohmann::json::object();
  service_endpoint_json(services, address, ostel.host, ostel.host, kIdentityServerIdentifier, "ht");
  for (records::ServiceName name : enabled_service_names(config)) {
    const records::ServiceBlock& block = hub_service_by_name(config, name);
    // A service without an identifier gets no entry; one without a health path falls back to "ht".
    if (!block.identifier) continue;
    service_endpoint_json(services, address, name, block.host, *block.identifier, block.health.value_or("ht"));
  }
  nlohmann::json users = nlohmann::json::array();
  for (const records::OstelUser& user : ostel.users) {
    users.push_back({{"password", user.password}, {"username", user.username}});
  }
  nlohmann::json tokens = nlohmann::json::array();
  for (const records::OstelRedeemToken& token : ostel.redeem_tokens) tokens.push_back(token.token);

  nlohmann::json document = nlohmann::json::object();
  // nlohmann::json keeps object keys sorted by default, so the order of these assignments does not
  // affect the text.
  document["version"] = 1;
  document["gateway_url"] = address.gateway_url;
  document["plenn_url"] = address.gateway_url;
  document["issuer"] = ostel.issuer;
  document["hub"] = ostel.hub_identifier;
  document["organization"] = ostel.organization.identifier;
  document["admin"] = {{"password", config.global_admin_password}, {"username", config.global_admin}};
  document["users"] = std::move(users);
  document["redeem_tokens"] = std::move(tokens);
  document["services"] = std::move(services);
  return document;
}

std::string access_document_text(const nlohmann::json& document) {
  try {
    return document.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    // dump throws on strings that are not valid UTF-8; that surfaces here as a logic_error.
    throw std::logic_error("the access document is plain data");
  }
}

}  // namespace zimbrel::core
