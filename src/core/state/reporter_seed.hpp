#pragma once

// The health reporter's seed: copies of the hub's profile and credentials in .zimbrel/reporter-seed/,
// the folder its container mounts at /seed. The copies are readable by any uid, since the
// reporter's image may run as any user; the private .zimbrel folder keeps other users of the
// machine out. The originals stay owner-only.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "records/hub_config.hpp"

namespace zimbrel::core {

// ".zimbrel/reporter-seed", relative to the deployment folder.
std::filesystem::path reporter_seed_folder(const std::filesystem::path& folder);

// What the seed copies in place of an original on disk: the text about to be written there, or
// nothing when the original is about to go. A writer refreshes the seed with it before it writes
// the original, so that a seed that cannot be written leaves the original as it was.
struct SeedReplacement {
  std::string_view name;  // "hub_config.yaml" or "hub_credentials.json"
  std::optional<std::string_view> text;
};

// When the hub's reporter is on, makes the seed hold copies of hub_config.yaml and
// hub_credentials.json as they are now, or as `replacements` gives them (an original that is
// missing loses its copy); when it is off, the seed goes.
std::expected<void, std::error_code> refresh_reporter_seed(const std::filesystem::path& folder,
                                                           const records::HubConfig& config,
                                                           std::span<const SeedReplacement> replacements = {});

// The same for the folder's profile as it is on disk; a profile that cannot be read leaves the seed
// as it is.
std::expected<void, std::error_code> refresh_reporter_seed(const std::filesystem::path& folder,
                                                           std::span<const SeedReplacement> replacements = {});

}  // namespace zimbrel::core
