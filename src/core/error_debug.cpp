/*
 * Builds the debugging text of errors from small pieces and flattens an error chain into a list,
 * top message first.
 */
#include "core/error_debug.hpp"
#include "platform/debug_text.hpp"

#include <fmt/format.h>

namespace zimbrel::core::debug {

std::string quote(std::string_view text) { return platform::debug_quoted(text); }

std::string of(const std::error_code& code) {
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), quote(code.message()));
}

std::string tuple(std::string_view name, const std::string& payload) { return fmt::format("{}({})", name, payload); }

// Values are inserted verbatim, so text must already have been quoted by the caller. Two fields
// give `Name { a: 1, b: "x" }`, with the comma placed before every field but the first; no fields
// give `Name { }`.
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [field, value] : fields) {
    out += first ? " " : ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace zimbrel::core::debug

namespace zimbrel::core {

std::vector<std::string> chain_texts(const platform::ErrorChain& chain) {
  std::vector<std::string> texts{chain.top()};
  texts.insert(texts.end(), chain.causes().begin(), chain.causes().end());
  return texts;
}

}  // namespace zimbrel::core
