#pragma once

// The address of a coordination server as every request to it uses it.

#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

// Trimmed of Unicode white space, "https://" put in front when it holds no "://", and every
// trailing "/" removed (so an empty address becomes "https:").
// Every address built from a configured server text (coordination or task server) starts here.
std::string normalize_server_url(std::string_view address);

// Why a server text given by the user names no coordination server, or nothing when it does: a
// host name (with a port and a path, if need be), an https address, or an http address of this
// machine (localhost, 127.0.0.0/8, [::1]).
std::optional<std::string> server_address_refusal(std::string_view address);

}  // namespace zimbrel::core
