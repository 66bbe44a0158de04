#pragma once

// The hub's docker-compose.yaml document: every container of the stack, the hub's named network
// and its named volumes.

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Where the database container keeps its cluster: the hub's data folder or volume is mounted there.
inline constexpr std::string_view kDatabaseDataPath = "/var/lib/postgresql/data";

// The first deployable service whose host is already the name of another container of the hub
// (one of its own services, or a service before it), or whose secret file would be one of the
// hub's own files.
std::optional<UnsafeNameError> hub_name_clash(const records::HubConfig& config,
                                              std::span<const records::ServiceName> deployable);

// `deployable`: the services enabled with an image, in service order. `described`: each service's
// self-description by host. A name from a contract that is not a plain name, and a service host
// that clashes (`hub_name_clash`), are refused; a missing
// service block is a fault (std::logic_error).
std::expected<YamlNode, UnsafeNameError> render_hub_compose(const records::HubConfig& config,
                                                            std::span<const records::ServiceName> deployable,
                                                            const DescribedServices& described);

}  // namespace zimbrel::core
