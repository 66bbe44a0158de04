#pragma once

// secrets/access.json: what an app needs to reach a hub that runs its own identity server.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "records/hub_config.hpp"

namespace zimbrel::core {

// Where the services' addresses are built from.
struct AccessAddress {
  std::string gateway_url;
  std::string scheme;
  std::uint16_t port = 0;
};

// The hub's public address: the advertised "localhost", else the first advertised host, else
// "localhost"; https on the exposed HTTPS port with TLS, else http on the exposed HTTP port.
AccessAddress access_address(const records::HubConfig& config, const records::OstelBlock& ostel);

// Puts { health_url, identifier, url } under `service` into `services`.
void service_endpoint_json(nlohmann::json& services, const AccessAddress& address, std::string_view service,
                           std::string_view path_segment, std::string_view identifier, std::string_view health_path);

// The document; its objects keep their keys in byte order.
nlohmann::json build_access_document(const records::HubConfig& config, const records::OstelBlock& ostel);

// The written text: two-space indentation and a final line end.
std::string access_document_text(const nlohmann::json& document);

}  // namespace zimbrel::core
