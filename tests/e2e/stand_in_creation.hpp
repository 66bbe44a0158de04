#pragma once

// Hubs created inside a test process rather than by the built binary: the engine is taken as ready,
// each service describes itself as a stand-in image of the current contract, and the stand-in
// coordination server accepts the hub.

#include <string>

#include "core/create/create_hub.hpp"
#include "platform/environment.hpp"
#include "records/contract.hpp"
#include "standin/coord_server.hpp"

namespace zimbrel::e2e {

records::Description stand_in_description(const std::string& host);

// `environment` names where the registry lives; it must outlive the context.
core::CreationContext stand_in_creation_context(const testing::CoordServer& coord,
                                                const platform::Environment& environment);

}  // namespace zimbrel::e2e
