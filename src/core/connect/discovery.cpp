#include "core/connect/discovery.hpp"

#include "platform/unicode_space.hpp"

namespace zimbrel::core {

std::string normalize_server_url(std::string_view address) {
  const std::string_view trimmed = platform::trim_unicode(address);
  std::string url = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                   : std::string(trimmed);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace zimbrel::core
