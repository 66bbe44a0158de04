#pragma once

// Applying a confirmed update plan to a hub: back up, record what runs and keep a copy of the
// files, move the admitted services to their new images by digest, rewrite the files, migrate
// the databases of the services whose build changed, recreate them and check that they answer.
// A failure before anything is replaced puts the hub's files back.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/docker.hpp"
#include "core/progress.hpp"
#include "core/update/update_options.hpp"
#include "core/update/update_outcome.hpp"
#include "core/update/updates_error.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

std::expected<UpdateOutcome, UpdateError> apply_update(const std::filesystem::path& folder,
                                                       const UpdateOptions& options,
                                                       ProgressCallback<UpdateEvent> progress);

// A service to update with its companion containers.
using UpdateEntry = std::pair<std::string, std::vector<std::string>>;

// (host, image) of each service of the update list and then of its companions, in order;
// names without an image are skipped.
std::vector<std::pair<std::string, std::string>> names_with_mapped_values(
    std::span<const UpdateEntry> entries, const std::map<std::string, std::string>& images);

// The (host, image) entries whose host is not pinned and not the first member of an entry of
// either list.
std::vector<std::pair<std::string, std::string>> drop_excluded_services(
    std::span<const std::pair<std::string, std::string>> entries, const std::map<std::string, records::Pin>& pins,
    std::span<const std::pair<std::string, std::string>> first, std::span<const std::pair<std::string, std::string>> second);

// "configs/{name}" for each name.
std::vector<std::string> config_file_paths(std::span<const std::string> names);

// The names of the first list, in order, that the second does not hold.
std::vector<std::string> names_not_in_list(std::span<const std::string> names, std::span<const std::string> others);

// (host, image) of each deployable service, in name order, whose image cannot be raised to the
// catalogue's.
std::vector<std::pair<std::string, std::string>> services_on_custom_images(const records::HubConfig& config);

// Each held service (service, reason) and its companion containers get back the image they have
// in `original`, the profile before the update.
void keep_held_images(records::HubConfig& config, const records::HubConfig& original,
                      std::span<const std::pair<std::string, std::string>> held);

// Layout steps whose files were put back to an earlier layout are pending again, not unfinished:
// each is removed from the lock's unfinished steps, and the next update goes through it anew.
std::expected<void, std::error_code> clear_steps_pending_again(const std::filesystem::path& folder,
                                                             const records::HubConfig& config);

// The services with a running container, as `compose ps --status running --services` names them;
// else why that is not known: the query, and what it said or that it did not answer in time. The
// update asks once, before it changes anything, and decides on the answer what it stops, starts
// and brings to the rewritten files: a query that was not answered is no "not running".
using RunningServices = std::expected<std::set<std::string>, std::string>;
RunningServices read_running_services(const std::expected<CapturedOutput, std::string>& run);
RunningServices ask_running_services(const std::filesystem::path& folder);

}  // namespace zimbrel::core
