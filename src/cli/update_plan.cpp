#include "cli/update_plan.hpp"

#include <algorithm>

namespace zimbrel::cli {

namespace {

void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

UpdatePlan plan_update(std::span<const core::UpdateCheckRow> rows, const std::map<std::string, records::Frozen>& frozen,
                       std::vector<core::ImageMove> infrastructure_moves, const UpdateChoices& choices,
                       const std::function<bool(std::string_view)>& is_infrastructure,
                       std::span<const std::string> service_containers) {
  UpdatePlan plan;
  for (const auto& row : rows) {
    const bool moves = row.state == core::ImageState::newer || row.state == core::ImageState::missing;
    if (moves && !frozen.contains(row.service)) plan.moving.push_back(row);
  }
  std::vector<core::ImageMove> published;
  for (const auto& row : rows) {
    if (row.major) published.push_back(core::ImageMove{row.service, row.image, *row.major});
  }
  plan.newer = std::move(infrastructure_moves);
  if (choices.major) {
    plan.newer.insert(plan.newer.end(), published.begin(), published.end());
  } else {
    plan.majors = std::move(published);
  }
  const auto is_frozen = [&](const core::ImageMove& move) { return frozen.contains(move.service); };
  std::erase_if(plan.newer, is_frozen);
  std::erase_if(plan.majors, is_frozen);
  if (!choices.infra && !choices.service) {
    std::erase_if(plan.moving, [&](const core::UpdateCheckRow& row) {
      if (!is_infrastructure(row.service)) return false;
      plan.held_infrastructure.push_back(row.service);
      return true;
    });
  }
  for (const auto& row : plan.moving) add_once(plan.update_list, row.service);
  for (const auto& name : service_containers) add_once(plan.update_list, name);
  for (const auto& move : plan.newer) add_once(plan.update_list, move.service);
  return plan;
}

}  // namespace zimbrel::cli
