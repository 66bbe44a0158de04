#pragma once

// Small list steps that several operations share: texts, lookups over a hub's services by name,
// lines of tool output, folder listings, and images with their pins. None holds state or fails;
// a service name the hub lacks is a broken invariant (hub_service_by_name).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/docker.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/lock.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

using records::ServiceName;

// Texts.
// Each text without Unicode white space at both ends; empty results stay.
std::vector<std::string> trimmed_strings(std::span<const std::string> texts);
std::vector<std::string> strs_to_strings(std::span<const std::string_view> texts);
std::vector<std::string> clone_keys_of_pairs(std::span<const std::pair<std::string, std::string>> pairs);
// The leading numeric pieces of a version split at '.', '-' and '+'; the first piece that is not a
// 64-bit decimal number ends the list.
std::vector<std::uint64_t> numeric_version_parts(std::string_view version);

// Lookups over the hub's services, visiting the names in list order.
std::vector<std::string> collect_hosts_missing_image(const records::HubConfig& config,
                                                     std::span<const ServiceName> names);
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
                                                   const std::map<std::string, records::Description>& described,
                                                   std::span<const ServiceName> names,
                                                   const std::optional<std::pair<std::string, std::string>>& extra);

// Lines: between line feeds, a carriage return before the feed dropped, no empty last line.
std::vector<std::string> collect_engine_text_entries(std::string_view text);
std::vector<std::string_view> collect_nonempty_lines(std::string_view text);
std::vector<nlohmann::json> collect_parsed_json_documents(std::string_view text);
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
// The file names of the paths whose parent is `folder`, compared component by component.
std::vector<std::string> names_directly_inside(std::span<const std::string> paths, const std::filesystem::path& folder);
// The recorded paths the new file set no longer has, in key order.
std::vector<std::string> stale_generated_files(const std::map<std::string, std::string>& recorded,
                                               const std::map<std::string, std::string>& generated);
// The recorded paths whose file on disk no longer has the recorded SHA-256; unreadable files do
// not count.
std::vector<std::string> changed_recorded_files(std::map<std::string, std::string> recorded,
                                                const std::filesystem::path& folder);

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

}  // namespace zimbrel::core
