/*
 * Settles a confirmation by testing the yes flag first, then for a terminal, and only then asking,
 * so a run with --yes never waits for input.
 */
#include "cli/confirm.hpp"

#include "cli/ui.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

std::expected<void, platform::ErrorChain> confirm_or_refuse(bool yes, std::string_view question) {
  if (yes) return {};
  if (!is_interactive()) return std::unexpected(platform::ErrorChain("pass --yes to confirm"));
  auto answer = platform::ask_yes_no(question, false);
  if (!answer) return std::unexpected(platform::ErrorChain::from(answer.error()));
  if (!*answer) return std::unexpected(platform::ErrorChain("left alone"));
  return {};
}

}  // namespace zimbrel::cli
