#pragma once

// A hub's mark: a random id recorded once in its folder (.zimbrel/hub-id). Every container, volume
// and network made for the hub carries it as the value of the label `zimbrel.hub`, so that what is
// the hub's can be told from what another project holds, whatever the project is named.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/random.hpp"

namespace zimbrel::core {

// The label every engine object of a hub carries; its value is the hub's id.
inline constexpr std::string_view kHubMarkLabel = "zimbrel.hub";
// Where the id is recorded, relative to the hub's folder.
inline constexpr std::string_view kHubMarkFile = ".zimbrel/hub-id";

// A new id: 32 lower-case hex digits.
std::string new_hub_id(platform::RandomSource& random = platform::system_random());

// Whether the text is an id as new_hub_id makes them.
bool is_hub_id(std::string_view text) noexcept;

// The id recorded in the folder; nothing when none is (no file, a link or something other than a
// regular file there, or a file that does not hold an id).
std::optional<std::string> read_hub_mark(const std::filesystem::path& folder);

// The recorded id; nothing when no file is there; when something is there that does not hold an id
// (empty, another format, a link, a FIFO, a folder, oversized), why, naming the file.
std::expected<std::optional<std::string>, std::string> read_hub_mark_strict(const std::filesystem::path& folder);

// The recorded id, or a new one recorded now when none is (a file that cannot be read as an id is
// refused with invalid_argument, never replaced: what was made under it would be found no more) (the file is owner-only, written atomically).
std::expected<std::string, std::error_code> ensure_hub_mark(const std::filesystem::path& folder,
                                                            platform::RandomSource& random = platform::system_random());

// Whether the folder holds this program's own hub files: its profile and its lock, or its mark.
bool holds_own_hub_files(const std::filesystem::path& folder);

// "zimbrel.hub=<id>", the label as the engine's --label and --filter label= options take it.
std::string hub_mark_label(std::string_view id);

}  // namespace zimbrel::core
