#pragma once

// `wait`: probes a hub's local addresses until every one answers, then says how each one did.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bringup/readiness.hpp"

namespace zimbrel::cli {

// How one row reads at the end: an ok line for a ready row, else a warning line.
struct ReadyLine {
  bool ok = false;
  std::string text;
  bool operator==(const ReadyLine&) const = default;
};
ReadyLine ready_row_line(const core::ReadyRow& row);

// Why the wait failed: the first detail, else the time-out; none when every row is ready.
std::optional<std::string> wait_failure(std::span<const core::ReadyRow> rows, std::uint64_t timeout_seconds);

}  // namespace zimbrel::cli
