#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error_chain.hpp"

// Helpers for the debugging form of the error enumerations: the variant name, a tuple's payload
// in parentheses, a record's fields by name in braces.
namespace zimbrel::core::debug {

std::string quote(std::string_view text);
inline std::string of(std::string_view text) { return quote(text); }
inline std::string of(const std::string& text) { return quote(text); }
inline std::string of(const std::filesystem::path& path) { return quote(path.string()); }
inline std::string of(const platform::ErrorChain& chain) { return quote(chain.alternate_text()); }
std::string of(const std::error_code& code);
inline std::string of(unsigned value) { return std::to_string(value); }
inline std::string of(unsigned long value) { return std::to_string(value); }
inline std::string of(unsigned long long value) { return std::to_string(value); }
template <class E>
  requires requires(const E& e) { e.debug_text(); }
std::string of(const E& error) {
  return error.debug_text();
}

std::string tuple(std::string_view name, const std::string& payload);
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace zimbrel::core::debug

namespace zimbrel::core {

// Visits a variant with one lambda per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The top message of a chain followed by its causes, as the causes of an error that wraps it.
std::vector<std::string> chain_texts(const platform::ErrorChain& chain);

}  // namespace zimbrel::core
