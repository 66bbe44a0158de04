#include <fmt/format.h>

#include <system_error>

#include "cli/args/tree.hpp"
#include "core/state/deployment_kind.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

namespace {

// The rest of `path` below `base`, when `path` lies inside it (component by component).
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::string location_text(const std::filesystem::path& current, const std::optional<std::filesystem::path>& home) {
  if (home && !home->empty()) {
    if (auto rest = below(current.lexically_normal(), home->lexically_normal())) {
      return rest->empty() ? "~" : "~/" + rest->string();
    }
  }
  return current.string();
}

}  // namespace

StartPlace this_start_place() {
  StartPlace place;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (!ec) place.current = std::move(current);
  place.home = platform::home_folder(platform::system_environment());
  return place;
}

std::string build_banner(const StartPlace& place) {
  std::string location;
  if (place.current) {
    // A folder's name may hold any byte: on the terminal it is text, never a sequence that acts.
    location = platform::printable_text(location_text(*place.current, place.home));
    if (auto kind = core::deployment_kind_of_folder(*place.current)) {
      location += " · ";
      location += core::deployment_kind_words(*kind);
    }
  }
  return fmt::format(
      "\x1b[36m▀▜▛▀▀▀▀▀▀▀\x1b[0m   \x1b[1mZimbrel\x1b[0m v{}\n"
      "\x1b[36m ▐▌     │ \x1b[0m   \x1b[2mBuild and deploy your Molvane server\x1b[0m\n"
      "\x1b[36m ▐▌    ▐█▌\x1b[0m   \x1b[2m{}\x1b[0m\n"
      "\x1b[36m▗▟▙▖\x1b[0m",
      ZIMBREL_VERSION, location);
}

}  // namespace zimbrel::cli
