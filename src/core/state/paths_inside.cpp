/*
 * Compares paths as written and resolves recorded names to entries that exist below a folder.
 * remove_listed_path deletes only a path that join_inside_folder has answered. lies_inside stands
 * apart and does not touch the disk.
 */
#include "core/state/paths_inside.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // `/a/b/` ends in an empty part; without this break it would be compared with c of `/a/b/c`
    // and the answer would be false.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<fs::path> join_inside_folder(const fs::path& folder, std::string_view name) {
  name = platform::trim_unicode(name);
  if (name.empty()) return std::nullopt;
  const char first = name.front();
  if (first == '/' || first == '\\' || first == '~') return std::nullopt;
  const bool ascii_letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (ascii_letter && name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path joined = folder;
  bool any = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    joined /= std::string(part);
    any = true;
    std::error_code ec;
    // symlink_status looks at the link itself, and checking after each part stops at a linked
    // folder midway: if `a` is a link, `a/b` fails before b is looked up.
    const fs::file_status status = fs::symlink_status(joined, ec);
    if (ec || !fs::exists(status) || fs::is_symlink(status)) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> remove_listed_path(const fs::path& folder, std::string_view name) {
  const auto path = join_inside_folder(folder, name);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(*path, ec))) {
    fs::remove(*path, ec);  // only an empty folder goes; a full one stays
    return std::nullopt;
  }
  // remove answers false with a clear `ec` when nothing was there, so only a real failure gets
  // past this line.
  if (fs::remove(*path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
  return fmt::format("{}: {}", platform::utf8_lossy(path->native()), ec.message());
}

}  // namespace zimbrel::core
