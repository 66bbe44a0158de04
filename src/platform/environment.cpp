/*
 * Reads settings from the environment and derives the home and data folders from them. The checked
 * getters and the folder functions rest on the virtual get() and account_home(), so they follow
 * the same rules over any Environment. data_folder() falls back on home_folder(), which in turn
 * falls back on the account's entry.
 */
#include "platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace zimbrel::platform {

std::optional<std::string> Environment::non_empty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> Environment::positive_seconds(std::string_view name) const {
  const auto value = get(name);
  if (!value) return std::nullopt;
  unsigned seconds = 0;
  // For an unsigned target, from_chars accepts no sign or leading space, and the end test refuses
  // leftovers: "30" gives 30 seconds, while "30s", "-1", "0" and an overflowing number give
  // nothing.
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (error != std::errc() || end != value->data() + value->size() || seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  // The temporary string adds the terminating null that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const Environment& system_environment() {
  static const SystemEnvironment env;
  return env;
}

std::optional<std::string> SystemEnvironment::account_home() const {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 when it has no figure, hence the fallback size. The entry's strings lie
  // in this buffer, so the folder is copied out before returning.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

std::optional<std::filesystem::path> home_folder(const Environment& env) {
  if (auto home = env.non_empty("HOME")) return std::filesystem::path(*home);
  if (auto home = env.account_home(); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_folder(const Environment& env) {
  if (auto own = env.non_empty("ZIMBREL_DATA_DIR")) return std::filesystem::path(*own);
  if (auto xdg = env.non_empty("XDG_DATA_HOME")) {
    std::filesystem::path base(*xdg);
    // Relative values are invalid and ignored.
    if (base.is_absolute()) return base / "zimbrel";
  }
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "zimbrel";
}

}  // namespace zimbrel::platform
