/*
 * Walks environ up to its closing null pointer and copies the names out.
 */
#include "platform/environment_names.hpp"

#include <string_view>

extern char** environ;

namespace zimbrel::platform {

std::vector<std::string> system_environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" is kept whole, since substr takes npos as the rest.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace zimbrel::platform
