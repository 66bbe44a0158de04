/*
 * Sorts the rows of an update check into what moves, what is only offered and what stays, and
 * words the result when images could not be checked. plan_update works in a fixed order: it picks
 * the rows that move, routes the newer majors by the choices, drops frozen services, holds
 * infrastructure back, and only then builds the update list from what is left. The other functions
 * look at the unknown rows: they list them, turn them into an error when nothing was checked, or
 * put them into a sentence.
 */
#include "cli/update_plan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zimbrel::cli {

namespace {

// A linear search keeps the names in the order they first came, which a sorted set would lose.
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
  // This loop takes rows of every state, so an image that is otherwise current can still offer a
  // newer major.
  for (const auto& row : rows) {
    if (row.major) published.push_back(core::ImageMove{row.service, row.image, *row.major});
  }
  plan.newer = std::move(infrastructure_moves);
  if (choices.major) {
    plan.newer.insert(plan.newer.end(), published.begin(), published.end());
  } else {
    plan.majors = std::move(published);
  }
  // Freezing is applied after both lists are filled, so it also covers the infrastructure moves
  // handed in by the caller, which the row filter above never sees.
  const auto is_frozen = [&](const core::ImageMove& move) { return frozen.contains(move.service); };
  std::erase_if(plan.newer, is_frozen);
  std::erase_if(plan.majors, is_frozen);
  // Asking for one service counts as consent to move it, even if it is infrastructure. The
  // predicate also records each name it removes, so the held names keep row order.
  if (!choices.infra && !choices.service) {
    std::erase_if(plan.moving, [&](const core::UpdateCheckRow& row) {
      if (!is_infrastructure(row.service)) return false;
      plan.held_infrastructure.push_back(row.service);
      return true;
    });
  }
  // With db and web moving, containers web and api, and a newer major for db, the list becomes db,
  // web, api.
  for (const auto& row : plan.moving) add_once(plan.update_list, row.service);
  for (const auto& name : service_containers) add_once(plan.update_list, name);
  for (const auto& move : plan.newer) add_once(plan.update_list, move.service);
  return plan;
}

std::vector<std::string> unchecked_services(std::span<const core::UpdateCheckRow> rows,
                                            const std::map<std::string, records::Frozen>& frozen) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (row.state == core::ImageState::unknown && !frozen.contains(row.service)) out.push_back(row.service);
  }
  return out;
}

std::optional<platform::ErrorChain> nothing_checked_error(std::span<const core::UpdateCheckRow> rows,
                                                          const std::map<std::string, records::Frozen>& frozen) {
  std::vector<std::pair<std::string, std::vector<std::string>>> answers;  // an answer and who got it
  for (const auto& row : rows) {
    if (frozen.contains(row.service)) continue;
    // A single checked row is enough for no error at all, whatever the rows before it answered.
    if (row.state != core::ImageState::unknown) return std::nullopt;
    const std::string answer = row.error.value_or("no answer");
    // Equal answers share one entry: if a and b got "timeout" and c got no error text, the message
    // reads "a, b: timeout; c: no answer".
    auto same = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == answer; });
    if (same == answers.end()) same = answers.insert(answers.end(), {answer, {}});
    same->second.push_back(row.service);
  }
  // Nothing was gathered because there were no rows or all were frozen, which is no failure.
  if (answers.empty()) return std::nullopt;
  std::vector<std::string> said;
  for (const auto& [answer, services] : answers) said.push_back(fmt::format("{}: {}", fmt::join(services, ", "), answer));
  return platform::ErrorChain("not one image of this hub could be checked \u2014 the registries answered",
                              {fmt::format("{}", fmt::join(said, "; "))});
}

std::string unchecked_verdict(std::span<const std::string> unchecked) {
  return fmt::format("{} {} could not be checked: {} \u2014 whether {} up to date is not known.", unchecked.size(),
                     unchecked.size() == 1 ? "image" : "images", fmt::join(unchecked, ", "),
                     unchecked.size() == 1 ? "it is" : "they are");
}

}  // namespace zimbrel::cli
