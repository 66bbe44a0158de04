#pragma once

// The address of a coordination server as every request to it uses it.

#include <string>
#include <string_view>

namespace zimbrel::core {

// Trimmed of Unicode white space, "https://" put in front when it holds no "://", and every
// trailing "/" removed (so an empty address becomes "https:").
std::string normalize_server_url(std::string_view address);

}  // namespace zimbrel::core
