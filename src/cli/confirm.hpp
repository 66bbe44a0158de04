#pragma once

#include <expected>
#include <string_view>

#include "platform/error_chain.hpp"

namespace zimbrel::cli {

// The confirmation before a command rewrites a deployment's files. With `yes`: success. On a
// terminal (standard input and standard error): the question, default no; no is the error "left
// alone", a failed question its own error. Elsewhere: the error "pass --yes to confirm".
std::expected<void, platform::ErrorChain> confirm_or_refuse(bool yes, std::string_view question);

}  // namespace zimbrel::cli
