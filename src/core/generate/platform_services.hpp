#pragma once

// The compose entries that run the platform itself: the identity server, each deployable service,
// the periodic runner beside the task service, and the health reporter.

#include <expected>
#include <optional>
#include <string_view>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

YamlNode render_identity_server_service(const records::HubConfig& config, const records::OstelBlock& ostel,
                                        const DescribedServices& described);

// The entry of one deployable service, keyed by its host. A secret name that is not a plain name
// is refused, since it becomes a file path. A name the hub lacks, or a block without an image, is
// a fault (std::logic_error).
std::expected<YamlNode, UnsafeNameError> render_deployable_service(const records::HubConfig& config,
                                                                   std::string_view name,
                                                                   const DescribedServices& described);

// The periodic runner's entry, when the task service is among `deployable`, is enabled with an
// image and the runner has an image. It waits for the database only when the document holds one.
std::optional<YamlNode> render_ricker_service(const records::HubConfig& config,
                                              std::span<const records::ServiceName> deployable, bool database);

// The health reporter's entry.
YamlNode render_reporter_service(const records::HubConfig& config, const records::ReporterBlock& reporter);

// Whether the hub's mesh sidecar runs.
bool hub_is_meshed(const records::HubConfig& config);

}  // namespace zimbrel::core
