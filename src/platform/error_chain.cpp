/*
 * Joins and extends error messages, outermost first, and drops causes that the text already shows.
 */
#include "platform/error_chain.hpp"

namespace zimbrel::platform {

std::string ErrorChain::alternate_text() const {
  std::string text = top_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

ErrorChain ErrorChain::context(std::string text) && {
  // The old top must move into the causes before the new text replaces it, or it would be lost.
  causes_.insert(causes_.begin(), std::move(top_));
  top_ = std::move(text);
  return std::move(*this);
}

// Extends a copy, typed root included, and leaves this chain unchanged.
ErrorChain ErrorChain::context(std::string text) const& { return ErrorChain(*this).context(std::move(text)); }

namespace {

// Whether `part` appears in `text` as a whole phrase, not inside a longer word.
bool shows(const std::string& text, const std::string& part) {
  auto before_ok = [](char c) { return c == ' ' || c == '(' || c == ':' || c == '`'; };
  auto after_ok = [](char c) { return c == ' ' || c == ')' || c == ':' || c == '.' || c == ',' || c == '`'; };
  // The search resumes one character after a refused match: "file" fails inside "profile" but is
  // found in "profile: file".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    size_t end = at + part.size();
    if ((at == 0 || before_ok(text[at - 1])) && (end == text.size() || after_ok(text[end]))) return true;
  }
  return false;
}

}  // namespace

void ErrorChain::add_cause(std::string cause) {
  if (cause.empty() || shows(alternate_text(), cause)) return;
  causes_.push_back(std::move(cause));
}

}  // namespace zimbrel::platform
