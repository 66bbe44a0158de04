#pragma once

// Authorizing an existing hub again: the stored profile and the contracts cached in its lock are
// reused, the instance keys its services await are minted, a requested change of its services is
// planned and made, the hub is described to its coordination server and accepted, and its files
// are rewritten for the new authorization. Nothing is restarted: the caller brings the stack to
// the rewritten files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/service_plan.hpp"
#include "core/create/create_checks.hpp"
#include "core/create/create_error.hpp"
#include "core/create/create_hub.hpp"
#include "core/generate/shared.hpp"
#include "core/progress.hpp"
#include "platform/cancel_token.hpp"
#include "records/hub_config.hpp"
#include "records/hub_credentials.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

struct AuthorizeRequest {
  std::filesystem::path folder;
  std::string server;
  std::string identifier;
  std::vector<records::AdvertisedHost> hosts;  // what to advertise, unless the hub is mesh-only
  std::vector<std::string> public_hosts;       // host names whose aliases are public
  std::optional<std::string> description;
  std::optional<ServiceChange> change;  // services to add or remove; none for a plain re-authorization
  MeshKeyRequest mesh_key = MeshKeyRequest::Auto;
};

struct AuthorizeOutcome {
  records::HubCredentials credentials;
  bool mesh_key_asked = false;
  bool mesh_key_granted = false;
  bool reports_health = false;       // the hub runs the health reporter
  std::optional<ServicePlan> plan;  // the planned change, for the caller to apply to the stack
};

std::expected<AuthorizeOutcome, CreateError> authorize_hub(
    const AuthorizeRequest& request, ProgressCallback<CreationEvent> progress, const platform::CancelToken& cancel,
    const CreationContext& context = default_creation_context());

}  // namespace zimbrel::core
