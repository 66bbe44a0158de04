/*
 * Keeps the small records in a hub folder's lock and works out images, companion containers and
 * version matches from the lock and the config. Functions that need the lock read it from the
 * folder on the spot, so nothing is held in memory between calls. A writer edits its own copy and
 * hands the whole record to `write_lock`, whose error goes straight back to the caller. Two
 * writers on one folder must therefore not overlap, or the later write drops the earlier one's
 * change. The fingerprint and version functions touch no file and depend only on their arguments.
 */
#include "core/generate/lock_records.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "platform/files.hpp"
#include "records/version_bound.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

std::vector<std::string> files_changed_by_hand(const fs::path& folder) {
  return changed_recorded_files(read_lock(folder).files, folder);
}

std::expected<void, std::error_code> record_unfinished_steps(const fs::path& folder,
                                                             std::span<const MarkedLayoutStep> steps) {
  std::vector<std::uint32_t> levels;
  for (const auto& step : steps) {
    // The second half of an entry is its mark. One marked entry is enough, and a step without
    // entries counts as unmarked.
    const bool marked = std::ranges::any_of(step.entries, [](const auto& entry) { return entry.second; });
    if (marked) levels.push_back(step.level);
  }
  if (levels.empty()) return {};
  Lock lock = read_lock(folder);
  for (auto level : levels) {
    // The search runs over the growing list, so a level repeated in `steps` is added once too: {3}
    // with levels 3, 4, 4 becomes {3, 4}.
    if (std::ranges::find(lock.unfinished, level) == lock.unfinished.end()) lock.unfinished.push_back(level);
  }
  return write_lock(folder, lock);
}

std::expected<void, std::error_code> clear_unfinished_step(const fs::path& folder, std::uint32_t level) {
  Lock lock = read_lock(folder);
  // `std::erase` drops every equal level and returns how many went; zero means the file already
  // says the right thing, which is a success.
  if (std::erase(lock.unfinished, level) == 0) return {};
  return write_lock(folder, lock);
}

DescribedServices described_services_in_lock(const fs::path& folder) {
  DescribedServices out;
  for (auto& [host, entry] : read_lock(folder).described) {
    if (entry.description) out.emplace(host, std::move(*entry.description));
  }
  return out;
}

std::expected<void, std::error_code> record_described_services(const fs::path& folder,
                                                               const records::HubConfig& config,
                                                               const DescribedServices& descriptions) {
  Lock lock = read_lock(folder);
  for (const auto& name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    auto found = descriptions.find(block.host);
    // The image check must come before `*block.image` is read below. A skipped service keeps
    // whatever record it had, with its older image.
    if (found == descriptions.end() || !block.image) continue;
    lock.described.insert_or_assign(block.host, records::Described{*block.image, found->second});
  }
  // The identity server has a block of its own and its image is not optional, so it needs no image
  // check.
  if (const auto* ostel = ostel_block_if_enabled(config)) {
    if (auto found = descriptions.find(ostel->host); found != descriptions.end()) {
      lock.described.insert_or_assign(ostel->host, records::Described{ostel->image, found->second});
    }
  }
  return write_lock(folder, lock);
}

namespace {

// Removes an entry the way the documents' mappings do: the last entry takes its place.
std::optional<records::YamlNode> take_entry(records::YamlNode& mapping, std::string_view key) {
  auto& entries = mapping.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].key.is_scalar() || entries[i].key.text != key) continue;
    records::YamlNode value = std::move(entries[i].value);
    // The value was moved out before this slot is overwritten. Taking `hosts` from (a, hosts, c,
    // d) leaves (a, d, c); the test keeps the last entry from being moved onto itself.
    if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
    entries.pop_back();
    return value;
  }
  return std::nullopt;
}

}  // namespace

RenderFingerprints render_input_fingerprints(std::string_view leading, const records::YamlNode& facts,
                                             std::string_view overrides) {
  RenderFingerprints out;
  // Rendered from the untouched facts; the host lists are cut from a copy afterwards. When just a
  // peer's host list changes, `apart` stays equal while `hosts` differs, which tells that case
  // from any other change.
  out.from = render_generated_yaml(leading, overrides, facts);
  records::YamlNode apart = facts;
  records::YamlNode hosts = records::YamlNode::mapping();
  for (auto& entry : apart.entries) {
    if (!entry.key.is_scalar() || entry.key.text != "peers") continue;
    // Without a mapping under `peers` nothing is cut, so `apart` equals `from` and `hosts` is the
    // digest of an empty mapping.
    if (entry.value.kind != records::YamlNode::Kind::Mapping) break;
    for (auto& peer : entry.value.entries) {
      if (peer.value.kind != records::YamlNode::Kind::Mapping) continue;
      // Each list is filed under its peer's key, so the same list moving from one peer to another
      // still changes the digest. A peer without `hosts` adds nothing.
      if (auto taken = take_entry(peer.value, "hosts")) put_entry(hosts, peer.key.text, std::move(*taken));
    }
    break;
  }
  out.hosts = sha256_hex(render_document_yaml(hosts));
  out.apart = render_generated_yaml(leading, overrides, apart);
  return out;
}

std::vector<ServiceImage> images_with_pins(const fs::path& folder, const records::HubConfig& config) {
  const auto pinned = container_image_map(config, read_lock(folder).pins);
  std::vector<ServiceImage> out;
  for (const auto& name : enabled_service_names(config)) {
    // A service for which no image comes back is left out, so the result can be shorter than the
    // list of enabled names.
    if (auto image = service_image_with_pin(config, pinned, name)) out.push_back(std::move(*image));
  }
  return out;
}

std::optional<std::string> image_with_pin_of_service(const fs::path& folder, const records::HubConfig& config,
                                                     std::string_view host) {
  for (auto& service : images_with_pins(folder, config)) {
    if (service.container == host) return std::move(service.image);
  }
  const auto* ostel = ostel_block_if_enabled(config);
  // Reached when no deployable service has this host. The identity server is not in that list, so
  // its pin is looked up separately, with its configured image as the fallback.
  if (ostel == nullptr || ostel->host != host) return std::nullopt;
  const auto pinned = container_image_map(config, read_lock(folder).pins);
  if (auto found = pinned.find(ostel->host); found != pinned.end()) return found->second;
  return ostel->image;
}

std::vector<std::string> companion_containers(const records::HubConfig& config, std::string_view host) {
  const auto& tarrow = hub_service_by_name(config, "tarrow");
  if (tarrow.host != host || !is_deployable(tarrow)) return {};
  // The name is built from the configured host, so host "jobs" gives "jobs-ricker".
  // `companion_owner_host` builds the same name to go the other way; the suffix must stay equal in
  // both.
  return {fmt::format("{}-ricker", tarrow.host)};
}

std::optional<std::string> companion_owner_host(const records::HubConfig& config, std::string_view container) {
  const auto& tarrow = hub_service_by_name(config, "tarrow");
  if (!is_deployable(tarrow) || container != fmt::format("{}-ricker", tarrow.host)) return std::nullopt;
  return tarrow.host;
}

std::expected<void, std::error_code> record_lock_text_entry(const fs::path& folder, std::string_view key,
                                                            std::string_view value) {
  Lock lock = read_lock(folder);
  lock.prepared.insert_or_assign(std::string(key), std::string(value));
  return write_lock(folder, lock);
}

namespace {

// Trimmed, every leading 'v' dropped, split at '.', '-' and '+': the numbers up to the first piece
// that is not an unsigned decimal number.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = platform::trim_ascii(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto end = text.find_first_of(".-+");
    const std::string_view piece = text.substr(0, end);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // `from_chars` stops at the first non-digit without an error, so the end pointer must be
    // checked as well: "3rc1" is refused whole instead of read as 3. An empty piece or a number
    // too large for 64 bits also ends the list. "v1.2.3-rc1" gives 1, 2, 3.
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) break;
    numbers.push_back(value);
    if (end == std::string_view::npos) break;
    // The separator exists here, so `end + 1` is at most the length. After "1." the rest is empty
    // and the next pass stops.
    text.remove_prefix(end + 1);
  }
  return numbers;
}

}  // namespace

std::optional<bool> parse_version_after_operator(std::string_view bound, std::string_view op,
                                                 records::VersionParts release, VersionCompare compare) {
  if (!bound.starts_with(op)) return std::nullopt;
  // Blanks between the operator and the number do no harm, since `version_numbers` trims its
  // input.
  return compare(release, version_numbers(bound.substr(op.size())));
}

bool version_satisfies_requirement(std::string_view version, std::string_view requirement) {
  // The two-character operators must stand before ">" and "<". Otherwise ">=2" would match ">" and
  // leave "=2", which yields no numbers.
  static constexpr std::pair<std::string_view, VersionCompare> kOperators[] = {
      {">=", records::version_at_least}, {"<=", records::version_at_most}, {"==", records::version_has_prefix},
      {">", records::version_above},     {"<", records::version_below},
  };
  const auto release = version_numbers(version);
  while (true) {
    const auto comma = requirement.find(',');
    const std::string_view bound = platform::trim_ascii(requirement.substr(0, comma));
    for (const auto& [op, compare] : kOperators) {
      const auto holds = parse_version_after_operator(bound, op, release, compare);
      // A bound that starts with none of the operators, an empty one included, runs through the
      // loop and restricts nothing.
      if (!holds) continue;
      if (!*holds) return false;
      break;
    }
    // The last bound has no comma after it. For "v1.4.2" and ">=1.2,<2", the first pass compares
    // 1, 4, 2 with 1, 2 and the second with 2; both hold, so the answer is true.
    if (comma == std::string_view::npos) return true;
    requirement.remove_prefix(comma + 1);
  }
}

}  // namespace zimbrel::core
