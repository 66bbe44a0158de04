#pragma once

// Rows for print_table and one-line texts that several commands share.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/ui.hpp"
#include "core/lookups.hpp"
#include "core/update/releases.hpp"
#include "core/update/update_options.hpp"
#include "platform/process_text.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::cli {

// `hub services list`: a service, its state word ("running", "kept" or "off") and whether it is
// experimental.
struct ServiceListEntry {
  std::string name;
  std::string state;
  bool experimental = false;
};
std::vector<Row> service_list_rows(std::span<const ServiceListEntry> entries);

// A service of the hub as `hub services list` considers it: its name and whether it is selected.
struct ServiceSelection {
  std::string name;
  bool selected = false;
};
// The selected services with their state word: "running" when among the running services (exact
// comparison), else "kept" when the configuration retains it, else "off".
std::vector<ServiceListEntry> service_state_words(std::span<const ServiceSelection> services,
                                                  std::span<const std::string> running,
                                                  const records::HubConfig& config);

// `update`: the service, the image it runs and the image it would run.
std::vector<Row> update_plan_rows(std::span<const core::ImageMove> moves);

// `update --check`: what the registries say of each service's image; a frozen service shows
// "frozen" whatever its state.
std::vector<Row> update_status_rows(std::span<const core::UpdateCheckRow> images,
                                    const std::map<std::string, records::Frozen>& frozen);

// A job of a service's contract as the listings show it.
struct JobText {
  std::string name;
  std::string description;
  std::vector<std::string> command;
};
// `inspect`: the job name, then the description and " Runs: {}." with the command's words
// joined by ", " when there are any, trimmed.
std::vector<Row> job_description_lines(std::span<const JobText> jobs);
// `job list`: as job_description_lines, with " (run before every start on a new build)" after the
// description of the contract's prepare step.
std::vector<Row> job_list_lines(std::span<const JobText> jobs, std::optional<std::string_view> prepare);

// "none" for no items, else "{n} {noun}{s}: {items joined by ", "}".
std::string format_counted_list(std::size_t count, std::string_view noun, std::span<const std::string> items);

// "{label} — {addresses joined by ", "}", or "{label} — nothing on this machine".
std::string reach_choice_labels(std::string_view label, std::span<const std::string> addresses);

// Copies of the items' names, in order.
template <class Items>
std::vector<std::string> collect_name_texts(const Items& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.emplace_back(item.name);
  return names;
}

// Closures handed to operations to look something up.
using core::configured_text_or_default;
using core::lookup_nothing;
using core::record_text_by_name;

}  // namespace zimbrel::cli
