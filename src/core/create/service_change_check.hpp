#pragma once

// Whether a hub may change its set of services, and what it is authorized again with when it may:
// the coordination server knows which services a hub runs, so a new set is sent to it.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/contracts/service_plan.hpp"
#include "core/create/create_checks.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// What re-authorizing the hub with the change starts from.
struct ServiceChangeAuthorization {
  std::filesystem::path folder;
  std::string server;
  std::string identifier;
  std::vector<records::AdvertisedHost> hosts;
  ServiceChange change;
  MeshKeyRequest mesh_key = MeshKeyRequest::Never;
};

// Refuses a profile that does not read (with its message), a hub with its own coordination
// server, one never authorized, and one whose credentials record no advertised address unless it
// is mesh-only. Nothing is written and no server is asked.
std::expected<ServiceChangeAuthorization, ServiceChangeError> check_service_change_allowed(
    const std::filesystem::path& folder, const ServiceChange& change);

}  // namespace zimbrel::core
