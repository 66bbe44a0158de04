/*
 * Turns records about services, images and jobs into table rows and one-line texts, without
 * printing them or keeping state. The listing of a hub's services takes two steps:
 * service_state_words picks a plain state word, and service_list_rows later turns that word into
 * styled text, so both have to agree on the words. Job rows for `inspect` and `job list` share one
 * builder and differ only in whether the prepare step is marked.
 */
#include "cli/rows.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace zimbrel::cli {
namespace {

// The separator goes before each item but the first, so "a" and "b" give "a, b", one item stands
// alone and an empty list gives an empty text.
std::string joined(std::span<const std::string> items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// The parts are appended with a leading space. A job without a description would start with that
// space, so the trim at the end turns " Runs: a, b." into "Runs: a, b.".
Row job_row(const JobText& job, std::optional<std::string_view> prepare) {
  std::string text = job.description;
  if (prepare && job.name == *prepare) text += " (run before every start on a new build)";
  if (!job.command.empty()) text += " Runs: " + joined(job.command, ", ") + ".";
  return {job.name, std::string(platform::trim_ascii(text))};
}

}  // namespace


std::vector<Row> service_list_rows(std::span<const ServiceListEntry> entries) {
  std::vector<Row> rows;
  for (const auto& entry : entries) {
    std::string state;
    if (entry.state == "running") {
      state = paint(kBold, "running");
    } else if (entry.state == "kept") {
      state = "off \u2014 data kept";
    } else {
      // Any other word, "off" among them, is shown as it came, only dimmed.
      state = paint(kDim, entry.state);
    }
    if (entry.experimental) state += paint(kDim, "  (experimental)");
    rows.emplace_back(entry.name, std::move(state));
  }
  return rows;
}

std::vector<ServiceListEntry> service_state_words(std::span<const ServiceSelection> services,
                                                  std::span<const std::string> running,
                                                  const records::HubConfig& config) {
  std::vector<ServiceListEntry> entries;
  for (const auto& service : services) {
    if (!service.selected) continue;
    std::string word = "off";
    if (std::find(running.begin(), running.end(), service.name) != running.end()) {
      word = "running";
    } else if (auto found = config.services.find(std::string_view(service.name));
               found != config.services.end() && found->second.retained) {
      word = "kept";
    }
    // `experimental` stays false here, since neither the selection nor the configuration passed in
    // is asked about it.
    entries.push_back({service.name, std::move(word), false});
  }
  return entries;
}

std::vector<Row> update_plan_rows(std::span<const core::ImageMove> moves) {
  std::vector<Row> rows;
  for (const auto& move : moves) rows.emplace_back(move.service, paint(kDim, move.from + " \u2192 " + move.to));
  return rows;
}

std::vector<Row> update_status_rows(std::span<const core::UpdateCheckRow> images,
                                    const std::map<std::string, records::Frozen>& frozen) {
  using core::ImageState;
  std::vector<Row> rows;
  for (const auto& image : images) {
    // Stands when the state is `unknown`; an error the check brought is appended, as in "could not
    // check — timed out".
    std::string text = "could not check";
    if (frozen.contains(image.service)) {
      text = paint(kDim, "frozen");
    } else {
      switch (image.state) {
        case ImageState::current: text = "up to date"; break;
        case ImageState::newer: text = paint(kBold, "newer available"); break;
        case ImageState::missing: text = "not pulled yet"; break;
        case ImageState::unknown:
          if (image.error) text += " \u2014 " + *image.error;
          break;
      }
    }
    rows.emplace_back(image.service, std::move(text));
  }
  return rows;
}

std::vector<Row> job_description_lines(std::span<const JobText> jobs) {
  std::vector<Row> rows;
  for (const auto& job : jobs) rows.push_back(job_row(job, std::nullopt));
  return rows;
}

std::vector<Row> job_list_lines(std::span<const JobText> jobs, std::optional<std::string_view> prepare) {
  std::vector<Row> rows;
  for (const auto& job : jobs) rows.push_back(job_row(job, prepare));
  return rows;
}

std::string format_counted_list(std::size_t count, std::string_view noun, std::span<const std::string> items) {
  // Decided by `count`, not by the items: a count of 0 gives "none" even if items are passed. With
  // noun "job", 1 gives "1 job: a" and 2 gives "2 jobs: a, b".
  if (count == 0) return "none";
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s") + ": " + joined(items, ", ");
}

std::string reach_choice_labels(std::string_view label, std::span<const std::string> addresses) {
  return std::string(label) + " \u2014 " + (addresses.empty() ? std::string("nothing on this machine") : joined(addresses, ", "));
}

}  // namespace zimbrel::cli
