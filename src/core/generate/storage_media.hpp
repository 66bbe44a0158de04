#pragma once

// The object-storage init container's document (buckets and the platform's storage user) and the
// media server's configuration.

#include <optional>
#include <span>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The init document, or nothing when the hub keeps no bucket.
std::optional<YamlNode> render_storage_init_document(const records::HubConfig& config,
                                                     std::span<const records::ServiceName> deployable);

YamlNode render_media_server_config(const records::LivekitBlock& livekit);

}  // namespace zimbrel::core
