#pragma once

// Results of steps that report otherwise, in the form the context operations take.

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zimbrel::cli {

// A failure when the code holds an error, else success.
inline std::expected<void, std::error_code> outcome_of(const std::error_code& error) {
  if (error) return std::unexpected(error);
  return {};
}

// The result with its failure turned into the failure's text (a child process that did not run).
template <class T, class E>
std::expected<T, std::string> with_error_text(std::expected<T, E> result) {
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace zimbrel::cli
