#pragma once

#include <any>
#include <concepts>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace zimbrel::platform {

// A typed error: it has a display text and may name the errors it explains.
template <class E>
concept DisplayableError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorWithCauses = DisplayableError<E> && requires(const E& e) {
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

// The error value handed upward by handlers and operations: a top message, the ordered causes it
// explains, and possibly the typed error it was made from, which can be recognised again later.
class ErrorChain {
 public:
  explicit ErrorChain(std::string top) : top_(std::move(top)) {}
  ErrorChain(std::string top, std::vector<std::string> causes) : top_(std::move(top)), causes_(std::move(causes)) {}

  // From a typed error: its display text on top and its causes after it. A cause whose text the
  // display text already shows is left out, so that no message reads twice.
  template <DisplayableError E>
  static ErrorChain from(E error) {
    ErrorChain chain{std::string(error.message())};
    if constexpr (ErrorWithCauses<E>) {
      for (auto& cause : std::vector<std::string>(error.causes())) chain.add_cause(std::move(cause));
    }
    chain.root_ = std::move(error);
    return chain;
  }

  const std::string& top() const { return top_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The top message and every cause, joined by ": ".
  std::string alternate_text() const;

  // Puts a context in front: it becomes the top message and the former top the first cause.
  // The typed root, if any, stays.
  ErrorChain context(std::string text) &&;
  ErrorChain context(std::string text) const&;

  // The typed error at the root, when it is of type E.
  template <class E>
  const E* root() const {
    return std::any_cast<E>(&root_);
  }

 private:
  void add_cause(std::string cause);

  std::string top_;
  std::vector<std::string> causes_;
  std::any root_;
};

// Conversions of the failures that steps return.
inline ErrorChain to_error_chain(ErrorChain chain) { return chain; }
inline ErrorChain to_error_chain(const std::error_code& code) { return ErrorChain(code.message()); }
inline ErrorChain to_error_chain(std::string message) { return ErrorChain(std::move(message)); }
template <DisplayableError E>
  requires(!std::same_as<std::remove_cvref_t<E>, ErrorChain>)
ErrorChain to_error_chain(E error) {
  return ErrorChain::from(std::move(error));
}

template <class E>
concept ChainableError = requires(E e) {
  { to_error_chain(std::move(e)) } -> std::same_as<ErrorChain>;
};

// Passes a success through; puts `text` in front of a failure.
template <class T, ChainableError E>
std::expected<T, ErrorChain> with_context(std::expected<T, E> result, std::string text) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(to_error_chain(std::move(result.error())).context(std::move(text)));
}

}  // namespace zimbrel::platform
