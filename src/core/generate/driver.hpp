#pragma once

// A hub's generated file set: rendered whole in memory from its configuration, pinned to the
// lock's digests, written into the deployment folder, recorded in hub_lock.json, and pruned of
// what an earlier generation wrote and this one no longer produces.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/generate/reconcile.hpp"
#include "core/generate/shared.hpp"
#include "core/state/pins.hpp"
#include "core/state/profile_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Path relative to the deployment folder (forward slashes) -> the file's whole text, in path order.
using GeneratedFiles = std::map<std::string, std::string>;

// Renders the whole file set; writes nothing. A name from the profile or a contract that cannot
// become part of a path or a gateway line is refused.
std::expected<GeneratedFiles, UnsafeNameError> generate_hub_files(const records::HubConfig& config,
                                                                  const DescribedServices& described);

// Sets `image` of each pinned container's compose entry to "{image}@{digest}", for the pins whose
// image is the container's configured one. A compose text that does not parse is left alone.
void apply_pins_to_generated_compose(GeneratedFiles& files, const records::HubConfig& config, const PinMap& pins);

// Gives every service, volume and network of the compose file the label `zimbrel.hub` with the
// hub's id, declaring the project's default network for it. A compose text that does not parse is
// left alone.
void mark_generated_compose(GeneratedFiles& files, std::string_view hub_id);

// A network of the compose file under another name: its key, its `name` and every service's use.
struct NetworkRename {
  std::string from;
  std::string to;
};

// Marks the folder's compose file, as it stands, with another id in place of the one it carries
// (and a network renamed, when one is given), and records its new digest in the lock when the
// lock's was the old text's (a file edited by hand stays one). No compose file: nothing to do.
// Fails when the file does not read as YAML.
// The ids that the folder's compose file marks its services, volumes and networks with; none when
// there is no compose file; why when it does not read.
std::expected<std::set<std::string>, std::string> compose_file_marks(const std::filesystem::path& folder);

std::expected<void, std::string> remark_compose_file(const std::filesystem::path& folder, std::string_view hub_id,
                                                     const std::optional<NetworkRename>& network = std::nullopt);

// Takes the health reporter out of the folder's compose file as it stands: its service and its state
// volume, and, on a meshed hub (the sidecar's host given), the socket the sidecar shares with it.
// The lock follows as for remark_compose_file. No compose file: nothing to do.
std::expected<void, std::string> drop_compose_reporter(const std::filesystem::path& folder,
                                                       const records::ReporterBlock& reporter,
                                                       const std::optional<std::string>& mesh_host);

// Both rewrites above write .zimbrel/compose-rewrite.json with the lock's digest of the old text and
// that of the new one before they replace the file, and remove it once the lock names the new text.
// This finishes a rewrite that a stop cut short in between: a lock that still names the old text
// while the file holds the new one follows the file, and the record goes. Each rewrite runs it
// first. In the test build, ZIMBREL_TEST_KILL_AT=compose-remark or compose-reporter kills the
// process (SIGKILL) right after that rewrite's file is written, before its lock.
std::expected<void, std::string> finish_compose_rewrite(const std::filesystem::path& folder);

// Writes the pinned set, marked with the hub's id (recorded in the folder first when it has none),
// records it in the lock and removes the files of earlier generations that
// the set no longer has (keeping the deployable services' own configuration files). The first
// failure to write ends it; the lock is then untouched.
std::expected<void, std::error_code> write_generated_files(const std::filesystem::path& folder,
                                                           const records::HubConfig& config,
                                                           const GeneratedFiles& files);

// (container host, image) changes applied before the files are written.
using ImageChanges = std::vector<std::pair<std::string, std::string>>;

// Applies the image changes, saves the profile, then writes the generated files. A profile that
// cannot be saved stops it before any file is written.
std::expected<void, ProfileError> write_hub_files(const std::filesystem::path& folder, records::HubConfig config,
                                                  const ImageChanges& changes = {});

// Loads the profile and rewrites the hub's files from it with the image changes applied. A hub
// whose files the lock says are outdated, or whose last update did not finish, is refused with
// Layout and nothing is written.
std::expected<void, ProfileError> regenerate_from_profile(const std::filesystem::path& folder,
                                                          const ImageChanges& changes);

// `hub regenerate`: refuses a hub whose files are outdated, reconciles the profile with the
// recorded contracts, keeps docker-compose.yaml as docker-compose.yaml.bak (unless `keep_previous`
// is false: a second writing in the same run keeps the user's version) and writes the files.
// Answers what the reconciliation added.
std::expected<NewNeeds, ProfileError> regenerate_deployment_files(const std::filesystem::path& folder,
                                                                  bool keep_previous = true);

// The number of `networks` entries of a service in the folder's compose file (0 for a value that
// is neither a list nor a mapping); nothing when the file, the service or its `networks` is missing.
std::optional<std::size_t> compose_service_network_count(const std::filesystem::path& folder,
                                                         std::string_view service);

}  // namespace zimbrel::core
