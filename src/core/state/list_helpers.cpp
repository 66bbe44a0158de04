/*
 * Turns configuration, lock data, tool output and folder contents into the lists that other code
 * works on or shows. Most functions make one pass over their input and keep its order, leaving out
 * entries that lack what the list needs. The service functions look each name up in the hub's
 * configuration, and the text functions share one line splitter. The folder readers report no
 * error: a folder that cannot be opened gives an empty list.
 */
#include "core/state/list_helpers.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/hosts.hpp"
#include "core/state/generations.hpp"
#include "core/state/paths_inside.hpp"
#include "core/state/pins.hpp"
#include "core/update/update_checks.hpp"
#include "core/config/secrets.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode_space.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {
namespace fs = std::filesystem;

namespace {

// Visits the lines without their "\n" or "\r\n". A line end at the very end adds no empty line,
// while empty lines between others are visited: "a\r\n\nb\n" gives "a", "" and "b". Each view
// points into the caller's text.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = newline == std::string_view::npos ? text : text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

std::string name_text(const fs::path& path) { return platform::utf8_lossy(path.filename().native()); }

}  // namespace

std::vector<std::string> trimmed_strings(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(platform::trim_unicode(text));
  return out;
}

// Reads the leading numeric parts and stops at the first piece that is not all digits:
// "2.11.0-rc1" gives 2, 11, 0, "1..3" gives 1, and "v2" gives nothing. A number beyond 64 bits
// also ends the list, so the parts before it are kept.
std::vector<std::uint64_t> numeric_version_parts(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = version.find_first_of(".-+", start);
    // When no separator is left, `end` is npos, which as a length takes the rest of the text.
    // After a trailing separator `start` equals the size, which substr allows, and the empty piece
    // ends the loop.
    const std::string_view piece = version.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    std::uint64_t value = 0;
    auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || ptr != piece.data() + piece.size()) break;
    out.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<records::AdvertisedHost> advertised_hosts_from_texts(std::span<const std::string> hosts) {
  std::vector<records::AdvertisedHost> out;
  out.reserve(hosts.size());
  for (const auto& host : hosts) out.push_back({host, host_category(host)});
  return out;
}

std::vector<ServiceName> keep_deployed_or_retained_services(const records::HubConfig& config,
                                                            std::span<const ServiceName> names) {
  std::vector<ServiceName> kept;
  for (ServiceName name : names) {
    // A retained service stays in the list even when it is not deployable.
    const auto& block = hub_service_by_name(config, name);
    if (is_deployable(block) || block.retained) kept.push_back(name);
  }
  return kept;
}

std::optional<std::pair<std::string, std::string>> service_block_host_and_image(const records::HubConfig& config,
                                                                                std::string_view name) {
  const auto& block = hub_service_by_name(config, name);
  // Without an image there is no pair, so service_host_images leaves such a service out.
  if (!block.image) return std::nullopt;
  return std::pair{block.host, *block.image};
}

std::vector<std::pair<std::string, std::string>> service_host_images(const records::HubConfig& config,
                                                                     std::span<const ServiceName> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (ServiceName name : names) {
    if (auto pair = service_block_host_and_image(config, name)) out.push_back(std::move(*pair));
  }
  return out;
}

std::vector<ImageDescriptionTask> image_description_tasks(std::span<const ServiceName> names,
                                                          const records::HubConfig& config) {
  std::vector<ImageDescriptionTask> tasks;
  tasks.reserve(names.size());
  for (ServiceName name : names) {
    const auto& block = hub_service_by_name(config, name);
    // Services without an image get a task too, so tasks[i] belongs to names[i], unlike the pairs
    // of service_host_images.
    tasks.push_back({block.host, block.image});
  }
  return tasks;
}

std::vector<std::string> collect_database_names_of_services(const records::HubConfig& config,
                                                            std::span<const ServiceName> names) {
  std::vector<std::string> out;
  for (ServiceName name : names) {
    auto databases = service_database_names(hub_service_by_name(config, name));
    // `databases` is a local list, so its strings are moved rather than copied.
    out.insert(out.end(), std::make_move_iterator(databases.begin()), std::make_move_iterator(databases.end()));
  }
  return out;
}

std::vector<std::string> collect_hub_service_databases(const records::HubConfig& config,
                                                       std::span<const ServiceName> names) {
  auto out = collect_database_names_of_services(config, names);
  // The ostel block is not among the named services; its database comes last, and only when the
  // block is there and enabled.
  if (config.ostel && config.ostel->enabled) out.push_back(config.ostel->db);
  return out;
}

std::vector<std::string> collect_hub_services_for_generator(const records::HubConfig& config,
                                                            std::span<const ServiceName> names) {
  std::vector<std::string> out;
  for (ServiceName name : names) {
    // A service may have several buckets; their purposes are dropped and only the bucket names are
    // listed.
    for (const auto& [purpose, bucket] : hub_service_by_name(config, name).buckets) out.push_back(bucket.bucket_name);
  }
  if (config.ostel && config.ostel->enabled) out.push_back(config.ostel->media_bucket.bucket_name);
  return out;
}

std::vector<nlohmann::json> collect_service_jwks(const records::HubConfig& config, std::span<const ServiceName> names) {
  std::vector<nlohmann::json> out;
  for (ServiceName name : names) {
    const auto& block = hub_service_by_name(config, name);
    // A key needs both the pair and the identifier; a service lacking either is passed over, as is
    // one whose key gives no JWK.
    if (!block.instance_key_pair || !block.identifier) continue;
    if (auto jwk = public_key_jwk(*block.instance_key_pair, *block.identifier)) out.push_back(std::move(*jwk));
  }
  return out;
}

// Lists the services that have no description yet, as "`host` (image)". `described` is keyed by
// host, not by service name, and `extra` is a further host and image held to the same test.
std::vector<std::string> undescribed_service_lines(const records::HubConfig& config,
                                                   const std::map<std::string, records::Description, std::less<>>& described,
                                                   std::span<const ServiceName> names,
                                                   const std::optional<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (ServiceName name : names) {
    const auto& block = hub_service_by_name(config, name);
    if (described.contains(block.host)) continue;
    out.push_back(fmt::format("`{}` ({})", block.host, block.image.value_or("")));
  }
  if (extra && !described.contains(extra->first)) out.push_back(fmt::format("`{}` ({})", extra->first, extra->second));
  return out;
}

// Tells where a backup and this hub disagree on a service's databases. If the backup has a and b
// and the hub has none, the line reads "<service> (a, b in the backup, none recorded here)".
std::vector<std::string> collect_service_database_lines(std::span<const records::ManifestService> backed_up,
                                                        const records::HubConfig& config,
                                                        std::span<const ServiceName> hub_names) {
  const std::vector<ServiceName> deployable = keep_deployable_services(config, hub_names);
  const auto shown = [](const std::vector<std::string>& names) {
    return names.empty() ? std::string("none recorded") : fmt::format("{}", fmt::join(names, ", "));
  };
  std::vector<std::string> out;
  for (const auto& service : backed_up) {
    // A backed-up service that is not deployable here is left out, so it is not reported as a
    // difference.
    if (std::find(deployable.begin(), deployable.end(), service.id) == deployable.end()) continue;
    const std::vector<std::string> here = service_database_names(hub_service_by_name(config, service.id));
    // The lists are compared element by element, so the order of the names counts too.
    if (here == service.databases) continue;
    out.push_back(fmt::format("{} ({} in the backup, {} here)", service.id, shown(service.databases), shown(here)));
  }
  return out;
}

// Empty lines are kept, unlike in collect_nonempty_lines.
std::vector<std::string> collect_engine_text_entries(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

// The answers are views into `text`, which must outlive them; lines of white space alone are
// dropped.
std::vector<std::string_view> collect_nonempty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_line(text, [&](std::string_view line) {
    if (auto trimmed = platform::trim_unicode(line); !trimmed.empty()) out.push_back(trimmed);
  });
  return out;
}

// Picks the names out of a plan's text. Nothing counts until a line starts with "Planned
// operations", and that line itself is not an entry.
std::vector<std::string> collect_planned_operations_lines(std::string_view text) {
  std::vector<std::string> out;
  bool after_heading = false;
  for_each_line(text, [&](std::string_view line) {
    if (!after_heading) {
      after_heading = line.starts_with("Planned operations");
      return;
    }
    // A line that begins with a space is detail under a name, not a name.
    if (line.empty() || line.front() == ' ' || platform::trim_unicode(line).empty()) return;
    // A name has a dot and no space: "sales.orders" is taken, "sales" and "create sales.orders"
    // are not. The test sees the line before trimming, so one trailing space is enough to refuse
    // it.
    if (line.find('.') == std::string_view::npos || line.find(' ') != std::string_view::npos) return;
    out.emplace_back(platform::trim_unicode(line));
  });
  return out;
}

std::vector<GenerationEntry> generation_folder_entries(const fs::path& folder) {
  std::vector<GenerationEntry> out;
  std::error_code ec;
  // The error-code forms do not throw. An error while stepping ends the loop, and the entries
  // found until then are answered, in whatever order the file system gives them.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = name_text(it->path());
    // The name is kept beside its number because several names can share one: "7" and "+7" both
    // stand for 7.
    if (auto number = generation_number(name)) out.push_back({*number, std::move(name)});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> config_file_texts(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Its own error code, so that one entry whose status fails is skipped without ending the loop
    // over `ec`. fs::status follows links, so a link to a regular file is read as well.
    std::error_code kind;
    if (!fs::is_regular_file(fs::status(it->path(), kind)) || kind) continue;
    auto text = platform::read_file(it->path());
    // utf8_lossy changes only text that is not valid UTF-8, so a difference shows that the file is
    // to be skipped.
    if (!text || platform::utf8_lossy(*text) != *text) continue;  // not UTF-8 text
    out.emplace_back(name_text(it->path()), std::move(*text));
  }
  return out;
}

std::vector<std::string> folder_entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders and links are listed along with files. Bytes that are not UTF-8 are replaced, so
    // such a name may not open the entry again.
    out.push_back(name_text(it->path()));
  }
  return out;
}

std::vector<std::string> names_directly_inside(std::span<const std::string> paths, const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& text : paths) {
    const fs::path path(text);
    // Compares path texts without asking the file system: for the folder "/hub/configs",
    // "/hub/configs/a.yaml" gives "a.yaml" and "/hub/configs/sub/b.yaml" gives nothing. The folder
    // must be spelled as in the paths, without a trailing slash.
    if (!path.has_parent_path() || path.parent_path() != folder) continue;
    if (auto name = file_name_text(path)) out.push_back(std::move(*name));
  }
  return out;
}

std::vector<std::string> removal_path_texts(std::span<const fs::path> first, std::span<const fs::path> second,
                                            const std::set<std::string>& names, const fs::path& folder) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size() + names.size());
  for (const auto& path : first) out.push_back(platform::utf8_lossy(path.native()));
  for (const auto& path : second) out.push_back(platform::utf8_lossy(path.native()));
  for (const auto& name : names) {
    // A name that join_inside_folder turns down is left out, so it does not become a path to
    // remove.
    if (auto path = join_inside_folder(folder, name)) out.push_back(platform::utf8_lossy(path->native()));
  }
  return out;
}

std::vector<std::string> stale_generated_files(const std::map<std::string, std::string>& recorded,
                                               const std::map<std::string, std::string>& generated) {
  std::vector<std::string> out;
  for (const auto& [path, digest] : recorded) {
    // Only the paths are compared: a file generated again with other contents is not stale.
    if (!generated.contains(path)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> changed_recorded_files(std::map<std::string, std::string> recorded, const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& [path, digest] : recorded) {
    // The recorded paths are relative to `folder`.
    if (file_differs_from_record(folder, path, digest)) out.push_back(path);
  }
  return out;
}

bool file_differs_from_record(const fs::path& folder, const std::string& path, const std::string& digest) {
  auto text = platform::read_file(folder / path);
  // A file that cannot be read does not count as changed, so a deleted file is not reported here.
  return text && sha256_hex(*text) != digest;
}

std::vector<PinRecord> pins_from_inspections(std::vector<ImageIdentity> inspections) {
  std::vector<PinRecord> out;
  for (auto& inspection : inspections) {
    // The digest is looked up before the next line moves the image's name away. An image without a
    // matching digest gets no pin.
    if (auto digest = repo_digest_for_image(inspection.image, inspection.repo_digests)) {
      out.push_back({std::move(inspection.name), std::move(inspection.image), std::move(*digest)});
    }
  }
  return out;
}

// Pairs each pinned image with the reference that fixes its contents. "app:1" with the digest
// "sha256:ab" gives "app:1@sha256:ab"; an image that already holds '@' stands for itself, even
// when a digest is recorded beside it. With neither, the pin is left out.
std::vector<std::pair<std::string, std::string>> pinned_image_references(const std::map<std::string, records::Pin>& pins) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, pin] : pins) {
    if (pin.image.find('@') != std::string::npos) {
      out.emplace_back(pin.image, pin.image);
    } else if (pin.digest) {
      out.emplace_back(pin.image, fmt::format("{}@{}", pin.image, *pin.digest));
    }
  }
  return out;
}

std::vector<ComposeRun> image_pull_tasks(std::span<const ImageIdentity> inspections, const fs::path& folder,
                                         const ComposeProgress& progress) {
  std::vector<ComposeRun> out;
  for (const auto& inspection : inspections) {
    // An image that was inspected but has no repository digest is not pulled, as is usual for one
    // built on this machine. One that was not inspected is pulled.
    if (inspection.inspected && inspection.repo_digests.empty()) continue;
    out.push_back(ComposeRun{{"pull", inspection.image}, folder, progress});
  }
  return out;
}

std::vector<std::pair<std::string, records::Description>> described_entries_for_services(
    std::span<const ServiceImage> images, const std::map<std::string, records::Described>& described) {
  std::vector<std::pair<std::string, records::Description>> out;
  for (const auto& entry : images) {
    auto found = described.find(entry.container);
    // A container that was looked at without yielding a description is left out just like one that
    // is not in the map.
    if (found == described.end() || !found->second.description) continue;
    out.emplace_back(entry.container, *found->second.description);
  }
  return out;
}

}  // namespace zimbrel::core
