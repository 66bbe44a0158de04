#pragma once

// The hub's docker-compose.yaml document: every container of the stack, the hub's named network
// and its named volumes.

#include <expected>
#include <span>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// `deployable`: the services enabled with an image, in service order. `described`: each service's
// self-description by host. A name from a contract that is not a plain name is refused; a missing
// service block is a fault (std::logic_error).
std::expected<YamlNode, UnsafeNameError> render_hub_compose(const records::HubConfig& config,
                                                            std::span<const records::ServiceName> deployable,
                                                            const DescribedServices& described);

}  // namespace zimbrel::core
