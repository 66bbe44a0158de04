#pragma once

// Planning a change of a hub's set of services: what a request to add and remove services turns
// into, the sentences that refuse it, the notes that explain it, and applying a plan to a
// configuration. Nothing here touches a file or the engine.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/catalogue.hpp"
#include "core/config/hub_contracts.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// What is asked for: names in the order given, and image overrides by service name.
struct ServiceChange {
  std::vector<ServiceName> add;
  std::vector<ServiceName> remove;
  std::map<ServiceName, std::string> images;
  bool operator==(const ServiceChange&) const = default;
};

// What a change does. The name lists are sorted by bytes, without repeats.
struct ServicePlan {
  std::vector<ServiceName> to_add;     // asked to be added and not running now
  std::vector<ServiceName> to_remove;  // asked to be removed and running now
  std::vector<ServiceName> unchanged;  // asked for a state they already have
  std::vector<ServiceName> after;      // the running set once the plan is applied
  std::vector<std::string> notes;      // shown before the change is sent
  std::map<ServiceName, std::string> images;  // the image of each added service that was given one
  bool operator==(const ServicePlan&) const = default;
};

// A change refused with one sentence, shown unchanged.
struct ServiceChangeError {
  std::string sentence;
  const std::string& message() const { return sentence; }
  bool operator==(const ServiceChangeError&) const = default;
};

// The catalogue title of a catalogue slug, else the name itself.
std::string service_display_name(std::string_view name);

std::expected<ServicePlan, ServiceChangeError> plan_service_change(const records::HubConfig& config,
                                                                   const ContractsByHost& contracts,
                                                                   const ServiceChange& change);

// Turns the added services on (with their given images) and the removed ones off, keeping their
// blocks and data.
void apply_service_changes_to_config(records::HubConfig& config, const ServicePlan& plan);

// The given names, in order and without the task service itself, whose cached contract ties them
// to the task service.
std::vector<ServiceName> task_service_hook_names(const records::HubConfig& config, const ContractsByHost& contracts,
                                                 std::span<const ServiceName> names);

}  // namespace zimbrel::core
