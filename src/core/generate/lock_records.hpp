#pragma once

// The small records hub_lock.json keeps about a hub's files and services beside the file set:
// hand edits, an update's unfinished steps, the services' self-descriptions, render fingerprints,
// the `prepared` entries, and the images services run, pinned where the lock pins them.
// Each writer reads the lock, changes it and writes it back whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/generate/shared.hpp"
#include "core/state/pins.hpp"
#include "records/hub_config.hpp"
#include "records/version_bound.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

// The recorded files whose text on disk no longer has the recorded digest, in path order. A file
// that cannot be read (a deleted one included) does not count.
std::vector<std::string> files_changed_by_hand(const std::filesystem::path& folder);

// A layout step as an update carries it out: each entry marked when it still has to run.
struct MarkedLayoutStep {
  std::uint32_t level = 0;
  std::vector<std::pair<std::string, bool>> entries;
};

// Appends the level of every step with a marked entry to `unfinished` (each level once). Without
// such a step the lock is neither read nor written.
std::expected<void, std::error_code> record_unfinished_steps(const std::filesystem::path& folder,
                                                             std::span<const MarkedLayoutStep> steps);
// Removes the level from `unfinished`; the lock is written only when it held the level.
std::expected<void, std::error_code> clear_unfinished_step(const std::filesystem::path& folder, std::uint32_t level);

// The recorded self-descriptions by host; entries without a description are left out.
DescribedServices described_services_in_lock(const std::filesystem::path& folder);
// Records the descriptions of the deployable services and of the enabled identity server, each
// with its block's image; other entries stay.
std::expected<void, std::error_code> record_described_services(const std::filesystem::path& folder,
                                                               const records::HubConfig& config,
                                                               const DescribedServices& descriptions);

// What a service's configuration is rendered from: the whole input, the peers' host lists alone,
// and everything but those lists.
struct RenderFingerprints {
  std::string from;
  std::string hosts;
  std::string apart;
  bool operator==(const RenderFingerprints&) const = default;
};
RenderFingerprints render_input_fingerprints(std::string_view leading, const records::YamlNode& facts,
                                             std::string_view overrides);

// (container host, service name, image) of every deployable service, in service order: the pinned
// reference when the lock pins the service's current image with a digest, else its image.
std::vector<ServiceImage> images_with_pins(const std::filesystem::path& folder, const records::HubConfig& config);
// The image a deployable service or the enabled identity server runs, by container host.
std::optional<std::string> image_with_pin_of_service(const std::filesystem::path& folder,
                                                     const records::HubConfig& config, std::string_view host);

// The periodic runner's container for the task service's host; empty for any other host.
std::vector<std::string> companion_containers(const records::HubConfig& config, std::string_view host);
// The host of the service a companion container belongs to.
std::optional<std::string> companion_owner_host(const records::HubConfig& config, std::string_view container);

// Sets `prepared[key]` to the value.
std::expected<void, std::error_code> record_lock_text_entry(const std::filesystem::path& folder, std::string_view key,
                                                            std::string_view value);

// A comparison of a release's version numbers with a bound's.
using VersionCompare = bool (*)(records::VersionParts, records::VersionParts) noexcept;
// When `bound` starts with `op`: whether the release's numbers meet the rest of it (leading "v"s
// skipped) under `compare`; nothing when the bound starts with another operator.
std::optional<bool> parse_version_after_operator(std::string_view bound, std::string_view op,
                                                 records::VersionParts release, VersionCompare compare);

// Whether a release's version meets every readable bound of a comma-separated requirement
// (">=", "<=", "==", ">", "<"; "==" admits every release that begins with the bound's numbers).
bool version_satisfies_requirement(std::string_view version, std::string_view requirement);

}  // namespace zimbrel::core
