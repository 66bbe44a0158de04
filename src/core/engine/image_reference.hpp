#pragma once

// The parts of an image reference ("repository:tag@digest") and of a repository digest entry.

#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

// The text after the last ":" of the part after the last "/", ignoring everything from the first
// "@"; nothing when that part has no ":". localhost:5000/app has no tag.
std::optional<std::string> image_reference_tag(std::string_view reference);

// The text after the first "@", or nothing.
std::optional<std::string> digest_part(std::string_view reference);

// The text after the last "@" of a "repository@digest" entry, or the whole text.
std::string digest_of_repo_digest(std::string_view entry);

}  // namespace zimbrel::core
