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

// Answers nothing for every name.
inline std::optional<std::string> lookup_nothing(std::string_view) { return std::nullopt; }

// The optional text of the first record with the name.
template <class Records, class TextOf>
auto record_text_by_name(const Records& records, TextOf text_of) {
  return [&records, text_of](std::string_view name) -> std::optional<std::string> {
    for (const auto& record : records) {
      if (record.name == name) {
        const std::optional<std::string>& text = text_of(record);
        return text;
      }
    }
    return std::nullopt;
  };
}

// The record's text for the name, trimmed; the default when the record is missing or its text is
// blank; nothing when there is no default either.
template <class Map, class TextOf>
auto configured_text_or_default(const Map& records, TextOf text_of, std::optional<std::string> fallback) {
  return [&records, text_of, fallback = std::move(fallback)](std::string_view name) -> std::optional<std::string> {
    auto found = records.find(name);
    if (found != records.end()) {
      const std::optional<std::string>& text = text_of(found->second);
      if (text) {
        auto trimmed = platform::trim_ascii(*text);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
    return fallback;
  };
}

}  // namespace zimbrel::cli
