/*
 * Waits for a hub's addresses to answer, shows who is still awaited, and turns the last rows into
 * output and an exit result. run_wait finds the folder, loads its profile and gives
 * wait_until_ready a callback for progress; the rows that come back are printed as JSON or as
 * lines from ready_row_line. wait_failure is asked last, so the rows are printed even when the
 * command fails.
 */
#include "cli/wait_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::cli {

// The most telling fact wins: a detail is preferred to a status, and a status to plain silence. A
// row with status 503 and no detail reads "answered 503".
ReadyLine ready_row_line(const core::ReadyRow& row) {
  const std::string label = fmt::format("{} \u2014 {}", row.name, row.url);
  if (row.ready) return ReadyLine{true, label};
  if (row.detail) return ReadyLine{false, fmt::format("{}: {}", label, *row.detail)};
  if (row.status) return ReadyLine{false, fmt::format("{} answered {}", label, *row.status)};
  return ReadyLine{false, fmt::format("{} did not answer", label)};
}

std::optional<std::string> wait_failure(std::span<const core::ReadyRow> rows, std::uint64_t timeout_seconds) {
  // An empty set of rows also passes this test, so a hub with nothing to probe counts as ready.
  if (std::ranges::all_of(rows, [](const core::ReadyRow& row) { return row.ready; })) return std::nullopt;
  for (const auto& row : rows) {
    if (row.detail) return *row.detail;
  }
  return fmt::format("not everything answered within {}s \u2014 `zimbrel logs` says why", timeout_seconds);
}

CommandResult run_wait(WaitArgs args, bool json) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  if (!json) print_line();

  // A century stands for any longer time-out, which the clock could not add up.
  constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds, which does not fit a signed 32-bit number, hence the 64-bit
  // arithmetic; after it the cast cannot turn negative.
  const std::chrono::seconds timeout(static_cast<std::int64_t>(std::min(args.timeout, longest)));
  bool progress_shown = false;
  const auto on_pass = [&](std::span<const core::ReadyRow> rows) {
    // The views borrow the names from the rows of this pass, so they must not be kept beyond the
    // call.
    std::vector<std::string_view> waiting;
    for (const auto& row : rows) {
      if (!row.ready) waiting.emplace_back(row.name);
    }
    if (json || waiting.empty()) return;
    print_awaited_name_list(waiting, json);
    progress_shown = true;
  };
  core::ReadyWaitOptions options;
  options.make_client = core::local_client_maker(*folder, profile->config);
  auto rows = core::wait_until_ready(profile->config, timeout, on_pass, options);
  if (!rows) return std::unexpected(ErrorChain(std::move(rows.error())));

  if (json) {
    if (auto printed = print_json(core::write_ready_rows_json(*rows)); !printed) return printed;
  } else {
    // The progress line is closed only if a pass drew one; when all is ready at once there is none
    // to end.
    if (progress_shown) end_progress_line();
    for (const auto& row : *rows) {
      const ReadyLine line = ready_row_line(row);
      if (line.ok) {
        print_ok_line(line.text);
      } else {
        print_warn_line(line.text);
      }
    }
    print_line();
  }
  if (auto failure = wait_failure(*rows, args.timeout)) return std::unexpected(ErrorChain(std::move(*failure)));
  return {};
}

}  // namespace zimbrel::cli
