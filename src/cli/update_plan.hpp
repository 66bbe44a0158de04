#pragma once

// What `update` would move, worked out from the update check's rows and the command's choices.

#include <functional>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/releases.hpp"
#include "platform/error_chain.hpp"
#include "core/update/update_options.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::cli {

struct UpdateChoices {
  bool infra = false;    // move the infrastructure too
  bool major = false;    // move to newer majors
  bool service = false;  // the rows were narrowed to one service
};

struct UpdatePlan {
  std::vector<core::UpdateCheckRow> moving;  // newer or missing, not frozen
  std::vector<core::ImageMove> newer;        // infrastructure moves, and the majors with --major
  std::vector<core::ImageMove> majors;       // newer majors left where they are
  std::vector<std::string> held_infrastructure;
  std::vector<std::string> update_list;      // without repeats
};

// `rows` are those the --service filter kept; `infrastructure_moves` are asked only with --infra.
// `service_containers` join the update list when the hub's files move or an earlier update is to
// be finished, and are empty otherwise.
UpdatePlan plan_update(std::span<const core::UpdateCheckRow> rows, const std::map<std::string, records::Frozen>& frozen,
                       std::vector<core::ImageMove> infrastructure_moves, const UpdateChoices& choices,
                       const std::function<bool(std::string_view)>& is_infrastructure,
                       std::span<const std::string> service_containers);

// The services whose image could not be checked (state unknown), frozen ones left out, in row order.
std::vector<std::string> unchecked_services(std::span<const core::UpdateCheckRow> rows,
                                            const std::map<std::string, records::Frozen>& frozen);

// When not one image that is not frozen could be checked: the command's error, with what the
// registries answered (services that got the same answer together).
std::optional<platform::ErrorChain> nothing_checked_error(std::span<const core::UpdateCheckRow> rows,
                                                          const std::map<std::string, records::Frozen>& frozen);

// The verdict on images that could not be checked, which claims nothing of them.
std::string unchecked_verdict(std::span<const std::string> unchecked);

}  // namespace zimbrel::cli
