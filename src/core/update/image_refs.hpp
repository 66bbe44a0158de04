#pragma once

// Image references, tags and release versions as the update commands compare them, and a few
// small helpers of those commands. Pure: nothing here touches the network, the engine or the disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/image_reference.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The whole tag as an unsigned 64-bit number, with at most one leading "+".
std::optional<std::uint64_t> numeric_tag_value(std::string_view tag);

// The greatest numeric tag above the current one, as listed (the last of equal values wins).
std::optional<std::string> newest_numeric_tag_above(std::string_view current, std::span<const std::string> tags);

// The greatest release tag of the current tag's major line and suffix above it, as listed.
std::optional<std::string> newest_matching_tag(std::string_view current, std::span<const std::string> tags);

// A version as numbers: trimmed, leading "v"s dropped, split at ".", "-" and "+", up to the first
// piece that is not a number.
std::vector<std::uint64_t> version_numbers(std::string_view text);

// Whether `version` is at least `minimum`, comparing their numbers (a longer list with an equal
// prefix is greater).
bool version_at_least(std::string_view version, std::string_view minimum);

// Whether `candidate` is a newer version than `current`, comparing their numbers as above.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The message for the first of the contract's requirements (by service name) that the versions the
// hub would run do not meet; names the hub does not run are skipped.
std::optional<std::string> unmet_version_requirements(const records::Description& contract,
                                                      const std::map<std::string, std::string>& versions);

// (host, catalogue image) of each service, in name order, that runs an older release of its
// catalogue image.
std::vector<std::pair<std::string, std::string>> services_below_catalogue_release(const records::HubConfig& config);

// (host, image) when the service's image is below its catalogue's minimum major and cannot be
// raised to the catalogue image.
std::optional<std::pair<std::string, std::string>> unraisable_service_image(const records::HubConfig& config,
                                                                            std::string_view name);

// True when the container name belongs to none of the hub's own containers (the reporter, the
// periodic runner, a deployable service).
bool names_no_hub_container(const records::HubConfig& config, std::string_view container);

// "zimbrel-backups" beside the deployment folder; nothing for a folder without a parent.
std::optional<std::filesystem::path> default_backups_folder(const std::filesystem::path& folder);

// The last 12 lines of a text joined with line feeds (a carriage return before a line feed dropped).
std::string last_twelve_lines(std::string_view text);

}  // namespace zimbrel::core
