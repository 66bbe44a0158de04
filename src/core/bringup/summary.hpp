#pragma once

// What the overview of a hub knows: its addresses, services, image channel, storage, mesh name and
// authorization, gathered from its folder without starting anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/engine/containers.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile_error.hpp"
#include "core/config/status_docs.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

using ImageChannel = ChannelSummary;

// The distinct tags of the rows, ascending, and the one tag when only one remains.
ImageChannel image_channel(std::span<const HubServiceRow> rows);

// The mesh block is present, enabled and mesh-only.
bool hub_is_mesh_only(const records::HubConfig& config);

// The gateway's published port: HTTPS with ssl, else HTTP; 443 or 80 when it is not set.
std::uint16_t hub_advertised_port(const records::HubConfig& config);

// "{scheme}://{mesh hostname}" on a mesh-only hub; else the domain (or localhost) with the port
// unless it is the scheme's default.
std::string hub_gateway_url(const records::HubConfig& config);

// The summary of a loaded profile and the credentials read beside it, if any.
HubStatus summarize_hub(records::Profile profile, const std::optional<HubCredentials>& credentials);

// Loads the folder's profile and credentials (missing credentials are no error).
std::expected<HubStatus, ProfileError> summarize_deployment(const std::filesystem::path& folder);

}  // namespace zimbrel::core
