#pragma once

// `hub services`: the list of a hub's services, a change of its set (sent to the coordination
// server, then applied to the stack) and bringing the stack to the set its profile names.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/program.hpp"
#include "cli/ui.hpp"
#include "core/contracts/service_plan.hpp"
#include "records/hub_config.hpp"
#include "records/service_list.hpp"

namespace zimbrel::cli {

using records::ServiceName;

// What `hub services add` or `remove` hands on once its arguments are checked.
struct ServiceChangeRequest {
  std::optional<std::string> in_hub;
  bool remove = false;
  std::vector<ServiceName> services;
  std::map<ServiceName, std::string> images;  // each image by the name it gives itself
  bool no_apply = false;
  bool no_open = false;
  bool yes = false;
};

// One row per catalogue service in catalogue order, then one per other service of the hub, each
// with its state: "running", "kept" (off, its data retained) or "off".
std::vector<records::ServiceListRow> hub_service_list(const records::HubConfig& config);

// "adding", "removing" and "already so" when they have names, then always "afterwards".
std::vector<Row> change_summary_rows(const core::ServicePlan& plan);

// The items of the first list, then those of the second.
std::vector<ServiceName> chain_pair_lists(const std::optional<std::vector<ServiceName>>& first,
                                          const std::optional<std::vector<ServiceName>>& second);

// The change the request asks for.
core::ServiceChange service_change_of(const ServiceChangeRequest& request);

CommandResult run_hub_services_change(ServiceChangeRequest request);

}  // namespace zimbrel::cli
