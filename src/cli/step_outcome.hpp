#pragma once

// A step that reports through an error code, as a result that the context operations take.

#include <expected>
#include <system_error>

namespace zimbrel::cli {

// A failure when the code holds an error, else success.
inline std::expected<void, std::error_code> outcome_of(const std::error_code& error) {
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace zimbrel::cli
