/*
 * Brings a coordination server's address into one form and tells a user why a text cannot be one.
 * The check normalizes the text first, so it judges the address in the form requests use.
 */
#include "core/connect/discovery.hpp"

#include <fmt/format.h>

#include "platform/unicode_space.hpp"
#include "platform/url.hpp"

namespace zimbrel::core {

std::string normalize_server_url(std::string_view address) {
  const std::string_view trimmed = platform::trim_unicode(address);
  std::string url = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                   : std::string(trimmed);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::string> server_address_refusal(std::string_view address) {
  const std::string_view trimmed = platform::trim_unicode(address);
  // Tested before normalizing, which would turn an empty text into "https:" and hide that nothing
  // was given.
  if (trimmed.empty()) return std::string("the coordination server's address is empty");
  const std::string url = normalize_server_url(trimmed);
  const auto origin = platform::web_origin(url);
  if (!origin) {
    return fmt::format(
        "`{}` is not a coordination server's address: give its host name (coord.example.org) or its https address "
        "(https://coord.example.org)",
        trimmed);
  }
  if (origin->scheme == "http" && !origin->is_loopback()) {
    return fmt::format(
        "`{}` would send the hub's login in the clear: give the server's https address, or its host name. Plain http "
        "is for a server on this machine only (localhost, 127.0.0.1)",
        trimmed);
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
