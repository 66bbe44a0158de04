#pragma once

// `self install`: puts a folder on the user's PATH through a managed line in the startup files of
// the shells the user has:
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

// A startup file of a shell, and when a line added to it takes effect.
struct StartupFile {
  std::string name;  // in the home folder: ".bashrc"
  std::string_view read_by;
  std::string_view takes_effect;
  friend bool operator==(const StartupFile&, const StartupFile&) = default;
};

// The files that put a folder on the PATH of the shells the user has (the login shell $SHELL
// names, and any shell with a startup file in the home folder):
// - bash: the first of ~/.bash_profile, ~/.bash_login and ~/.profile for login shells, and
//   ~/.bashrc for the others;
// - zsh: ~/.zshenv, which every zsh reads;
// - ~/.profile when it exists, for the other login shells; alone when no shell is known.
std::vector<StartupFile> startup_files(const std::filesystem::path& home, const platform::Environment& env);

struct StartupFileChange {
  StartupFile file;
  PathChange change = PathChange::added;
};

// The folder added to the managed line of each startup file, each written atomically (a linked
// file where it lives, its mode kept); a file that holds the folder already is left alone.
std::expected<std::vector<StartupFileChange>, std::string> add_folder_to_user_path(
    const std::filesystem::path& folder, const platform::Environment& env);

// The folder `self install` puts on the PATH: --dir made absolute against the current folder
// without following links, else the folder of the running program.
std::expected<std::filesystem::path, ErrorChain> install_folder(const std::optional<std::filesystem::path>& dir);

}  // namespace zimbrel::cli
