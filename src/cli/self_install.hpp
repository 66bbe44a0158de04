#pragma once

// `self install`: puts a folder on the user's PATH through a managed line of ~/.profile, which
// login shells read:
//   PATH="$PATH":'/first':'/second'; export PATH # added by zimbrel self install

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handlers.hpp"
#include "platform/environment.hpp"

namespace zimbrel::cli {

inline constexpr std::string_view kManagedPathMarker = "# added by zimbrel self install";

// The folder as one sh word in single quotes; nothing when it cannot be one PATH entry (it holds
// ":", a line end or NUL, or is empty).
std::optional<std::string> sh_quote_path_entry(std::string_view folder);

enum class PathChange { added, already_present };

struct ProfileEdit {
  PathChange change = PathChange::added;
  std::string text;  // the whole new profile text; equal to the old one when already present
};

// Adds the folder to the managed line (appending that line when there is none), keeping every
// other byte of the text.
std::expected<ProfileEdit, std::string> add_folder_to_profile(std::string_view profile, std::string_view folder);

// The same on ~/.profile of the environment's home folder, written atomically.
std::expected<PathChange, std::string> add_folder_to_user_path(const std::filesystem::path& folder,
                                                               const platform::Environment& env);

// The folder `self install` puts on the PATH: --dir made absolute against the current folder
// without following links, else the folder of the running program.
std::expected<std::filesystem::path, ErrorChain> install_folder(const std::optional<std::filesystem::path>& dir);

}  // namespace zimbrel::cli
