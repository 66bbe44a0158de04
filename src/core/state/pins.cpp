/*
 * Ties images to digests: pin_images asks an ImageInspector and returns pins keyed by container
 * host, and other functions turn pins into `image@digest` references. container_image_map decides
 * which pins still fit the config, and container_images_to_pin lists the containers it leaves out,
 * apart from those whose image already names a digest. merge_pins_into_lock stores pins by reading
 * the lock, merging and writing it whole.
 */
#include "core/state/pins.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/state/list_helpers.hpp"

namespace zimbrel::core {

// The digest is cut first, since its own colon would otherwise be found as the last one. A colon
// after the last slash starts a tag, so `app:1.2` gives app; in `localhost:5000/app` it precedes
// the slash, is a port, and stays. The result is a view into the argument.
std::string_view image_repository(std::string_view image) {
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return image;
  const auto slash = image.rfind('/');
  if (slash == std::string_view::npos || colon > slash) return image.substr(0, colon);
  return image;
}

std::optional<std::string> repo_digest_for_image(std::string_view image, std::span<const std::string> repo_digests) {
  const std::string_view repository = image_repository(image);
  for (const auto& entry : repo_digests) {
    const auto at = entry.rfind('@');
    if (at == std::string::npos) continue;
    // Compared as text with no normalizing: `app` does not match an entry for
    // `docker.io/library/app`.
    if (std::string_view(entry).substr(0, at) == repository) return entry.substr(at + 1);
  }
  return std::nullopt;
}

PinMap pin_images(std::span<const std::pair<std::string, std::string>> pairs, const ImageInspector& inspect) {
  PinMap pins;
  if (pairs.empty()) return pins;
  for (PinRecord& record : pins_from_inspections(inspect(pairs))) {
    pins.insert_or_assign(std::move(record.host), Pin{std::move(record.image), std::move(record.digest)});
  }
  return pins;
}

std::optional<std::string> pinned_reference(const Pin& pin) {
  // An image that names a digest is complete already and wins over pin.digest; appending another
  // would give a malformed reference.
  if (pin.image.find('@') != std::string::npos) return pin.image;
  if (pin.digest) return fmt::format("{}@{}", pin.image, *pin.digest);
  return std::nullopt;
}

std::map<std::string, std::string> container_image_map(const records::HubConfig& config, const PinMap& pins) {
  std::map<std::string, std::string> out;
  for (const auto& container : hub_container_images(config)) {
    if (container.image.find('@') != std::string::npos) continue;
    auto pin = pins.find(container.host);
    // A pin holds only for the exact image it was taken for: one for app:1.0 is passed over once
    // the config says app:1.1, and container_images_to_pin then lists that host again.
    if (pin == pins.end() || pin->second.image != container.image || !pin->second.digest) continue;
    out.emplace(container.host, fmt::format("{}@{}", container.image, *pin->second.digest));
  }
  return out;
}

std::vector<ContainerImage> container_images_to_pin(const records::HubConfig& config, const PinMap& pins) {
  const auto pinned = container_image_map(config, pins);
  std::vector<ContainerImage> out;
  for (auto& container : hub_container_images(config)) {
    // container_image_map skips these too, so without this test they would look unpinned.
    if (container.image.find('@') != std::string::npos) continue;
    if (pinned.contains(container.host)) continue;
    out.push_back(std::move(container));
  }
  return out;
}

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

// Works line by line instead of through a YAML parser, so lines without a match come out byte for
// byte. With app:1.0 in the map, `  image: "app:1.0"` keeps its indent, loses its quotes and gets
// the reference.
std::string pin_compose_images(std::string_view text, const std::map<std::string, std::string>& references) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = newline == std::string_view::npos ? text : text.substr(0, newline + 1);
    text.remove_prefix(line.size());

    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // Kept apart so that a replaced line ends as before, with \n, \r\n or nothing on the last
    // line.
    const std::string_view ending = line.substr(body.size());
    std::size_t indent = 0;
    while (indent < body.size() && is_white(body[indent])) ++indent;
    const std::string_view rest = body.substr(indent);

    if (rest.starts_with("image:")) {
      std::string_view image = trim_white(rest.substr(6));
      while (!image.empty() && is_quote(image.front())) image.remove_prefix(1);
      while (!image.empty() && is_quote(image.back())) image.remove_suffix(1);
      if (auto found = references.find(std::string(image)); found != references.end()) {
        out += fmt::format("{}image: {}{}", body.substr(0, indent), found->second, ending);
        continue;
      }
    }
    out += line;
  }
  return out;
}

std::map<std::string, std::string> pinned_references_by_image(const PinMap& pins) {
  std::map<std::string, std::string> out;
  // Containers that share an image fall on one key, where the later reference wins.
  for (auto& [image, reference] : pinned_image_references(pins)) out.insert_or_assign(std::move(image), std::move(reference));
  return out;
}

void merge_pins(Lock& lock, const PinMap& pins) {
  lock.version = 1;
  // Adds and replaces only: pins of containers not named in `pins` stay in the lock.
  for (const auto& [container, pin] : pins) lock.pins.insert_or_assign(container, pin);
}

std::expected<void, std::error_code> merge_pins_into_lock(const std::filesystem::path& folder, const PinMap& pins) {
  // With nothing to merge the lock is not written, so none is created either.
  if (pins.empty()) return {};
  Lock lock = read_lock(folder);
  merge_pins(lock, pins);
  return write_lock(folder, lock);
}

std::optional<ServiceImage> service_image_with_pin(const records::HubConfig& config,
                                                   const std::map<std::string, std::string>& pinned,
                                                   std::string_view service) {
  const auto& block = hub_service_by_name(config, service);
  // `pinned` is keyed by host, as container_image_map builds it, not by service name. A pin wins
  // over the configured image and serves even when the block has none.
  if (auto found = pinned.find(block.host); found != pinned.end()) {
    return ServiceImage{block.host, std::string(service), found->second};
  }
  if (!block.image) return std::nullopt;
  return ServiceImage{block.host, std::string(service), *block.image};
}

}  // namespace zimbrel::core
