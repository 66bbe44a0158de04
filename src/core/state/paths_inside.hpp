#pragma once

// Names taken from a deployment's own records (the lock, generation records) turned into paths
// that never lead outside the deployment folder, and their quiet removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

// Whether `inner` is `outer` or lies below it, compared part by part as the paths are written (a
// trailing separator of `outer` counts for nothing).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The folder joined with `name`, or nothing when the name is empty or absolute (a leading '/',
// '\', '~' or drive letter), has a ".." part, names nothing but the folder itself, or when one of
// its parts does not exist or is a symbolic link. Parts are split at '/' and '\'; empty and "."
// parts are skipped.
std::optional<std::filesystem::path> join_inside_folder(const std::filesystem::path& folder, std::string_view name);

// Removes what `name` names inside the folder: a folder only when it is empty (failures ignored),
// anything else as a file. Nothing to remove is no error; a failure gives "{path}: {system error}".
std::optional<std::string> remove_listed_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace zimbrel::core
