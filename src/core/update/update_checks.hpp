#pragma once

// Small checks that the update, the service-set change and the removal of written files make.

#include <filesystem>
#include <optional>
#include <string>

namespace zimbrel::core {

// The last component of a path as text (invalid UTF-8 replaced), or nothing for a path that ends
// in ".." or names no component (a root, ".", an empty path).
std::optional<std::string> file_name_text(const std::filesystem::path& path);

}  // namespace zimbrel::core
