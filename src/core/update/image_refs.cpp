/*
 * Compares image tags and versions as numbers instead of text, and decides from the profile which
 * services can or cannot be raised to their catalogue image. Tag searches parse the current tag
 * first, give nothing if it does not parse, and return the winner exactly as it was listed. The
 * service queries read the profile's services and pair each result with the container's host. Two
 * further helpers pick the backups folder and shorten engine output.
 */
#include "core/update/image_refs.hpp"

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/engine_probe.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::optional<std::uint64_t> numeric_tag_value(std::string_view tag) {
  // "+5" reads as 5, but a lone "+" is left empty and rejected, and in "++5" the second sign fails
  // the digit test.
  if (!tag.empty() && tag.front() == '+') tag.remove_prefix(1);
  if (tag.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : tag) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits and gives the largest 64-bit value, while 6
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> newest_numeric_tag_above(std::string_view current, std::span<const std::string> tags) {
  const auto floor = numeric_tag_value(current);
  if (!floor) return std::nullopt;
  std::optional<std::uint64_t> best_value;
  const std::string* best = nullptr;
  for (const std::string& tag : tags) {
    const auto value = numeric_tag_value(tag);
    if (!value || *value <= *floor) continue;
    // From "9" with the tags "8", "10", "010" and "latest", the values 10 and 10 remain, and `>=`
    // lets the later "010" win. `best` points into the caller's span and is copied only on return.
    if (!best_value || *value >= *best_value) {
      best_value = value;
      best = &tag;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> newest_matching_tag(std::string_view current, std::span<const std::string> tags) {
  const auto base = parse_release_tag(current);
  if (!base) return std::nullopt;
  std::optional<ReleaseTag> best_tag;
  const std::string* best = nullptr;
  for (const std::string& tag : tags) {
    auto candidate = parse_release_tag(tag);
    // For current numbers {16, 2}, a candidate {16, 10} passes, {17, 0} fails on the first number
    // and {16, 2} is not greater. The suffix must be equal, so a move never switches to another
    // variant of the image.
    if (!candidate || candidate->suffix != base->suffix || candidate->numbers.front() != base->numbers.front() ||
        !(candidate->numbers > base->numbers))
      continue;
    if (!best_tag || candidate->numbers >= best_tag->numbers) {
      best_tag = std::move(candidate);
      best = &tag;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = platform::trim_ascii(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return numeric_version_parts(text);
}

bool version_at_least(std::string_view version, std::string_view minimum) {
  // Vectors compare element by element, so 1.10 is above 1.9. A longer list wins over its own
  // prefix: "1.2" is not at least "1.2.0".
  return version_numbers(version) >= version_numbers(minimum);
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  return version_numbers(candidate) > version_numbers(current);
}

std::optional<std::string> unmet_version_requirements(const records::Description& contract,
                                                      const std::map<std::string, std::string>& versions) {
  for (const auto& [name, requirement] : contract.requirements) {
    const auto found = versions.find(name);
    if (found == versions.end()) continue;
    if (!version_satisfies_requirement(found->second, requirement))
      return fmt::format("it needs `{}` {}, and this hub would run `{}` {} beside it", name, requirement, name,
                         found->second);
  }
  return std::nullopt;
}

namespace {

std::optional<std::pair<std::string, std::string>> catalogue_release_for_service(const records::HubConfig& config,
                                                                                 std::string_view name) {
  const ServiceBlock& block = hub_service_by_name(config, name);
  if (!block.image) return std::nullopt;
  // An empty result means there is nothing to raise to, whether or not the image meets the
  // minimum. `unraisable_service_image` tells those cases apart.
  auto image = minimum_image_if_below(name, *block.image);
  if (!image) return std::nullopt;
  return std::pair{block.host, std::move(*image)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> services_below_catalogue_release(const records::HubConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  // The services map is in ascending name order.
  for (const auto& [name, block] : config.services) {
    if (auto found = catalogue_release_for_service(config, name.text())) out.push_back(std::move(*found));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> unraisable_service_image(const records::HubConfig& config,
                                                                            std::string_view name) {
  const ServiceBlock& block = hub_service_by_name(config, name);
  if (!block.image) return std::nullopt;
  if (image_meets_minimum_major(name, *block.image)) return std::nullopt;
  // Reached only by an image below the minimum major. If a catalogue image can replace it,
  // `services_below_catalogue_release` lists the service instead, so the two never report the same
  // one.
  if (minimum_image_if_below(name, *block.image)) return std::nullopt;
  return std::pair{block.host, *block.image};
}

bool names_no_hub_container(const records::HubConfig& config, std::string_view container) {
  if (config.reporter && config.reporter->host == container) return false;
  if (companion_owner_host(config, container)) return false;
  for (const auto& [name, block] : config.services) {
    // A service that is not deployable does not claim its host, so a container of that name still
    // counts as outside the hub's own.
    if (is_deployable(block) && block.host == container) return false;
  }
  return true;
}

std::optional<std::filesystem::path> default_backups_folder(const std::filesystem::path& folder) {
  // With a trailing slash, `parent_path()` of "/srv/hub/" would be "/srv/hub" and the backups
  // would land inside the hub. Trimmed, the result is "/srv/zimbrel-backups". A lone "/" is kept
  // and then refused below, as is an empty path.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (trimmed.relative_path().empty()) return std::nullopt;
  return trimmed.parent_path() / "zimbrel-backups";
}

std::string last_twelve_lines(std::string_view text) {
  const std::vector<std::string> lines = collect_engine_text_entries(text);
  const std::size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace zimbrel::core
