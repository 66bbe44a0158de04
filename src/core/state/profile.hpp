#pragma once

// A hub's profile: hub_config.yaml in its deployment folder, an envelope (format version, kind,
// backend) around the hub's configuration. Its presence is what makes a folder a hub.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/state/profile_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kProfileFileName = "hub_config.yaml";
// The most a profile is read of: a hub's whole configuration fits in a small part of it.
inline constexpr std::size_t kProfileFileLimit = std::size_t{16} << 20;

// Whether the folder has an entry named hub_config.yaml, of any type; a failed look-up is false.
bool has_hub_profile(const std::filesystem::path& folder);

// Version 2.0, kind hub, backend docker, around the configuration.
records::Profile new_hub_profile(records::HubConfig config);

// Reads the folder's profile: the envelope first (kind, then version), then the whole document,
// with every catalogue service the file lacks seeded with its default block.
std::expected<records::Profile, ProfileError> load_profile(const std::filesystem::path& folder);

// Replaces the folder's profile whole and atomically, readable by its owner only.
std::expected<void, ProfileError> save_profile(const std::filesystem::path& folder, const records::Profile& profile);

}  // namespace zimbrel::core
