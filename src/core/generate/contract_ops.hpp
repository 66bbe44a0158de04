#pragma once

// Operations shared by the code that works with services' self-descriptions (contracts): the
// sidecar image a contract names, whether a hub's services can be configured as their contracts
// describe them, and which recorded contracts are out of date.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/generate/shared.hpp"
#include "core/state/pins.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

// The template with "{repository}" and "{tag}" filled from the image reference (digest dropped;
// tag "latest" when the reference has none).
std::string expand_image_template(std::string_view image_template, std::string_view image);

// The repositories the block says it makes sure of, when it runs from a source; empty otherwise.
std::vector<std::string> ensured_entries_for_source(const records::ServiceBlock& block);

// The first reason the services cannot be configured as their contracts describe them: a contract
// that names another service, or a database name that cannot be made. A whole sentence.
std::optional<std::string> service_set_problem(const records::HubConfig& config, const DescribedServices& contracts);

// The entries whose host has no recorded description, or one recorded for another image
// reference, in the order given.
std::vector<ServiceImage> stale_contract_entries(std::span<const ServiceImage> entries,
                                                 const std::map<std::string, records::Described>& described);

// The hosts of the deployable services, in service order, whose contract asks for a key of their
// own that their block lacks; none for a hub that runs its own identity server.
std::vector<std::string> hosts_awaiting_instance_keys(const records::HubConfig& config,
                                                      const DescribedServices& contracts);

}  // namespace zimbrel::core
