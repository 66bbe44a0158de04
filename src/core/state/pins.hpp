#pragma once

// Images pinned by registry digest: per container, the build its tag pointed to when the hub first
// ran it, kept in the lock's `pins` so that only an update moves it.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/config/hub.hpp"
#include "core/state/lock_file.hpp"

namespace zimbrel::core {

using PinMap = std::map<std::string, Pin>;

// The reference without its digest and tag: cut at the first '@', then at the last ':' when it
// comes after the last '/' (a registry port is not a tag).
std::string_view image_repository(std::string_view image);

// The digest of the first repository digest whose repository is the image's.
std::optional<std::string> repo_digest_for_image(std::string_view image, std::span<const std::string> repo_digests);

// Pins the (container, image) pairs the engine answers for with a matching digest.
PinMap pin_images(std::span<const std::pair<std::string, std::string>> pairs,
                  const ImageInspector& inspect = engine_image_inspector());

// "{image}@{digest}"; the image itself when it already holds a digest; nothing without a digest.
std::optional<std::string> pinned_reference(const Pin& pin);

// Container -> pinned reference, for containers whose pin is for the configured image.
std::map<std::string, std::string> container_image_map(const records::HubConfig& config, const PinMap& pins);

// The (container, image) pairs still to pin, in container order.
std::vector<ContainerImage> container_images_to_pin(const records::HubConfig& config, const PinMap& pins);

// Rewrites every `image:` line whose image the map holds, keeping indentation and line endings.
std::string pin_compose_images(std::string_view text, const std::map<std::string, std::string>& references);

// Image -> pinned reference of every pin that has one: the map `pin_compose_images` takes.
std::map<std::string, std::string> pinned_references_by_image(const PinMap& pins);

// Stamps the lock with the current layout version and puts every pin under its container,
// replacing an earlier one.
void merge_pins(Lock& lock, const PinMap& pins);

// Inserts the pins into the lock; an empty map leaves the lock unread and unwritten.
std::expected<void, std::error_code> merge_pins_into_lock(const std::filesystem::path& folder, const PinMap& pins);

struct ServiceImage {
  std::string container;
  std::string service;
  std::string image;
  bool operator==(const ServiceImage&) const = default;
};

// The service's container, its name and the image to run: pinned when the map pins its container.
std::optional<ServiceImage> service_image_with_pin(const records::HubConfig& config,
                                                   const std::map<std::string, std::string>& pinned,
                                                   std::string_view service);

}  // namespace zimbrel::core
