#pragma once

// Small list steps that several operations share: texts, lookups over a hub's services by name,
// lines of tool output, folder listings, and images with their pins. None holds state or fails;
// a service name the hub lacks is a broken invariant (hub_service_by_name).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/hosts.hpp"
#include "core/state/pins.hpp"
#include "records/backup_manifest.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

using records::ServiceName;

// Texts.
// Each text without Unicode white space at both ends; empty results stay.
std::vector<std::string> trimmed_strings(std::span<const std::string> texts);
// The leading numeric pieces of a version split at '.', '-' and '+'; the first piece that is not a
// 64-bit decimal number ends the list.
std::vector<std::uint64_t> numeric_version_parts(std::string_view version);

// Hosts: each text with its category, untrimmed and unchecked.
std::vector<records::AdvertisedHost> advertised_hosts_from_texts(std::span<const std::string> hosts);

// Lookups over the hub's services, visiting the names in list order.
// The names of the list, in list order, whose service is deployable or retained.
std::vector<ServiceName> keep_deployed_or_retained_services(const records::HubConfig& config,
                                                            std::span<const ServiceName> names);
// (host, image) of the service's block when it names an image; a name the hub lacks throws as
// hub_service_by_name does.
std::optional<std::pair<std::string, std::string>> service_block_host_and_image(const records::HubConfig& config,
                                                                                std::string_view name);
std::vector<std::pair<std::string, std::string>> service_host_images(const records::HubConfig& config,
                                                                     std::span<const ServiceName> names);
std::vector<std::string> collect_database_names_of_services(const records::HubConfig& config,
                                                            std::span<const ServiceName> names);
// As above, then the identity server's database when its block is enabled.
std::vector<std::string> collect_hub_service_databases(const records::HubConfig& config,
                                                       std::span<const ServiceName> names);
// The bucket names of the services, then the identity server's media bucket when it is enabled.
std::vector<std::string> collect_hub_services_for_generator(const records::HubConfig& config,
                                                            std::span<const ServiceName> names);
// The public JWK of each service with both an instance key pair and an identifier.
std::vector<nlohmann::json> collect_service_jwks(const records::HubConfig& config, std::span<const ServiceName> names);
// "`{host}` ({image})" of each service whose host the described map lacks, then of the extra pair.
std::vector<std::string> undescribed_service_lines(const records::HubConfig& config,
                                                   const std::map<std::string, records::Description, std::less<>>& described,
                                                   std::span<const ServiceName> names,
                                                   const std::optional<std::pair<std::string, std::string>>& extra);
// "{service} ({backup's databases} in the backup, {hub's} here)" for each backed-up service that
// the hub deploys with other database names (count or order); an empty list reads "none recorded".
std::vector<std::string> collect_service_database_lines(std::span<const records::ManifestService> backed_up,
                                                        const records::HubConfig& config,
                                                        std::span<const ServiceName> hub_names);

// Lines: between line feeds, a carriage return before the feed dropped, no empty last line.
std::vector<std::string> collect_engine_text_entries(std::string_view text);
std::vector<std::string_view> collect_nonempty_lines(std::string_view text);
// The migration lines after the first "Planned operations" heading: unindented, with a '.' and
// without a space.
std::vector<std::string> collect_planned_operations_lines(std::string_view text);

// Folders; a folder that cannot be listed gives an empty list, unreadable entries are skipped.
struct GenerationEntry {
  std::uint64_t number = 0;
  std::string name;
  bool operator==(const GenerationEntry&) const = default;
};
std::vector<GenerationEntry> generation_folder_entries(const std::filesystem::path& folder);
// (file name, text) of each regular file, links followed.
std::vector<std::pair<std::string, std::string>> config_file_texts(const std::filesystem::path& folder);
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder);
// The file name (file_name_text) of each path whose parent is exactly `folder`, component by
// component; paths without a parent or a file name are skipped. List order.
std::vector<std::string> names_directly_inside(std::span<const std::string> paths, const std::filesystem::path& folder);
// The display texts of the paths of `first`, then of `second`, then of each relative name that
// stays inside the folder (join_inside_folder), in name order.
std::vector<std::string> removal_path_texts(std::span<const std::filesystem::path> first,
                                            std::span<const std::filesystem::path> second,
                                            const std::set<std::string>& names, const std::filesystem::path& folder);
// The recorded paths the new file set no longer has, in key order.
std::vector<std::string> stale_generated_files(const std::map<std::string, std::string>& recorded,
                                               const std::map<std::string, std::string>& generated);
// The recorded paths whose file on disk no longer has the recorded SHA-256; unreadable files do
// not count.
std::vector<std::string> changed_recorded_files(std::map<std::string, std::string> recorded,
                                                const std::filesystem::path& folder);
// Whether the file at `path` under the folder no longer has the recorded SHA-256; a file that cannot
// be read does not differ.
bool file_differs_from_record(const std::filesystem::path& folder, const std::string& path, const std::string& digest);

// Images and pins.
struct PinRecord {
  std::string host;
  std::string image;
  std::string digest;
  bool operator==(const PinRecord&) const = default;
};
// A record for each inspection with a digest of its own repository.
std::vector<PinRecord> pins_from_inspections(std::vector<ImageIdentity> inspections);
// (image, reference) of each pin in key order: the image itself when it holds '@', else with its
// digest; pins with neither are skipped.
std::vector<std::pair<std::string, std::string>> pinned_image_references(const std::map<std::string, records::Pin>& pins);

// An engine run "pull {image}" for each image that is missing or that came from a registry (has a
// repository digest); images built on this machine are left alone. Not started.
std::vector<ComposeRun> image_pull_tasks(std::span<const ImageIdentity> inspections,
                                         const std::filesystem::path& folder, const ComposeProgress& progress);

// One description to ask for per named service, in list order: its container host and a copy of
// its image, or no image when it names none. Nothing runs here.
struct ImageDescriptionTask {
  std::string host;
  std::optional<std::string> image;
  bool operator==(const ImageDescriptionTask&) const = default;
};
std::vector<ImageDescriptionTask> image_description_tasks(std::span<const ServiceName> names,
                                                          const records::HubConfig& config);

// Pairs services with their description results by position, up to the shorter list, keeping
// the services whose result is present.
template <class Result>
std::vector<std::pair<std::string, Result>> pair_services_with_descriptions(
    std::vector<std::pair<std::string, std::string>> services, std::vector<std::optional<Result>> results) {
  std::vector<std::pair<std::string, Result>> out;
  const std::size_t n = std::min(services.size(), results.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (results[i]) out.emplace_back(std::move(services[i].first), std::move(*results[i]));
  }
  return out;
}

// (container, cached contract) of each image entry whose container the lock's `described` map
// holds with a contract, in list order.
std::vector<std::pair<std::string, records::Description>> described_entries_for_services(
    std::span<const ServiceImage> images, const std::map<std::string, records::Described>& described);

}  // namespace zimbrel::core
