#pragma once

// The facts document handed to a service's image: who the service is, what the hub gives it, and
// where its peers are and what they offer.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/generate/service_settings.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

// What each service's image said of itself, by the service's host.
using RecordedContracts = DescribedServices;

// A name the hub lacks throws std::logic_error.
records::YamlNode build_service_facts(const records::HubConfig& config, std::string_view service,
                                      const CoordinationTrust& trust, const RecordedContracts& contracts);

}  // namespace zimbrel::core
