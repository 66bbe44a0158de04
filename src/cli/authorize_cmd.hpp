#pragma once

// `authorize`: works out the identifier and the addresses a hub is authorized with again, shows
// them, asks on a terminal, and hands the authorization to the core with a Ctrl-C watcher on its
// wait for acceptance.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/records.hpp"
#include "cli/ui.hpp"
#include "core/create/create_checks.hpp"
#include "core/engine/hosts.hpp"
#include "platform/error_chain.hpp"
#include "records/hub_config.hpp"
#include "records/hub_credentials.hpp"

namespace zimbrel::cli {

// What the hub is authorized as and what it advertises.
struct AuthorizeChoice {
  std::string identifier;
  std::vector<records::AdvertisedHost> hosts;  // empty for a mesh-only hub
  bool mesh_only = false;
  bool flags_ignored = false;  // --host or --reach given to a mesh-only hub
};

// This machine's addresses within a reach.
using ReachScan = std::function<std::expected<std::vector<records::AdvertisedHost>, std::string>(core::Reach)>;

// The identifier from --identifier, else the credentials; the hosts from --host, else --reach,
// else the credentials. Refuses when neither gives an identifier or hosts.
std::expected<AuthorizeChoice, platform::ErrorChain> choose_authorization(
    const AuthorizeArgs& args, const records::HubConfig& config,
    const std::optional<records::HubCredentials>& credentials, const ReachScan& scan);

// The mesh-key choice the arguments make.
core::MeshKeyRequest mesh_key_request(const AuthorizeArgs& args);

// folder, coordination, identifier, advertised, mesh key.
std::vector<Row> authorize_summary_rows(const std::filesystem::path& folder, const std::string& server,
                                        const AuthorizeChoice& choice, bool mesh_key_requested);

}  // namespace zimbrel::cli
