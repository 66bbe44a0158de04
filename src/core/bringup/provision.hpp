#pragma once

// Making the databases and buckets that services' contracts newly ask for exist: a database with
// a login role of the same name and its extensions, through psql inside the hub's `db`
// container, and new buckets by running the object storage's init container again. Nothing
// connects to the database from this machine, and only plain identifiers reach SQL text.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/generate/reconcile.hpp"
#include "core/progress.hpp"
#include "core/bringup/start_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// A lower-case letter, then lower-case letters, digits and '_', shorter than 64 bytes.
bool is_plain_database_name(std::string_view name);

// `psql` in the `db` container, connected to `database`: its trimmed standard output, or its
// trimmed standard error when it fails.
std::expected<std::string, std::string> run_psql(const std::filesystem::path& folder,
                                                 const records::HubConfig& config, std::string_view database,
                                                 std::string_view sql);

// Whether the compose service has a running container; a failed query counts as not running.
bool service_is_running(const std::filesystem::path& folder, std::string_view service);

// Creates the database, its role and its extensions unless the database exists, narrating what it
// does. A name that is not a plain identifier is refused before anything runs.
std::expected<void, StepError> provision_database(const std::filesystem::path& folder,
                                                  const records::HubConfig& config, std::string_view name,
                                                  TextCallback narrate);

// Runs the object storage's init container again so that the buckets exist, answering whether it
// ran: not when there are none or the storage is not running (its init container runs when it starts).
std::expected<bool, StepError> create_buckets(const std::filesystem::path& folder, const records::HubConfig& config,
                                              std::span<const std::string> buckets,
                                              ProgressCallback<ProgressLine> progress);

// The new databases (starting `db` alone for them when it is stopped, and stopping it again) and
// the new buckets (when the object storage runs). The database wait is not narrated. A caller that
// already knows whether `db` runs says so in `database_running`, and the engine is not asked.
std::expected<void, StepError> provision_new_needs(const std::filesystem::path& folder,
                                                   const records::HubConfig& config, const NewNeeds& needs,
                                                   ProgressCallback<ProgressLine> progress,
                                                   std::optional<bool> database_running = std::nullopt);

}  // namespace zimbrel::core
