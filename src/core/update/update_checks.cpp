#include "core/update/update_checks.hpp"

#include <algorithm>
#include <string_view>

#include "platform/process_text.hpp"

namespace zimbrel::core {

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  // Components as a lexical walk sees them: repeated separators and "." parts do not count.
  const std::string& text = path.native();
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    start = end + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return platform::utf8_lossy(last);
}

}  // namespace zimbrel::core
