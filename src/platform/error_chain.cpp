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
  causes_.insert(causes_.begin(), std::move(top_));
  top_ = std::move(text);
  return std::move(*this);
}

ErrorChain ErrorChain::context(std::string text) const& { return ErrorChain(*this).context(std::move(text)); }

void ErrorChain::add_cause(std::string cause) {
  if (cause.empty() || alternate_text().find(cause) != std::string::npos) return;
  causes_.push_back(std::move(cause));
}

}  // namespace zimbrel::platform
