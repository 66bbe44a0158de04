#pragma once

// Preparing services' databases for the builds they run, before a hub's stack is started.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/engine/compose_job.hpp"
#include "core/progress.hpp"

namespace zimbrel::core {

// A service whose build is to be prepared: its host, the build's image id, and the command of the
// job its contract names to prepare it.
struct QueuedPreparation {
  std::string host;
  std::string identity;
  std::vector<std::string> command;
};

// For each queued preparation in order: sends "Preparing {host}'s database for the build it runs"
// and adds its job, in a throwaway container of the service in the hub folder, to the answer. The
// jobs stream their lines to `progress` as narration; it must outlive them.
std::vector<ComposeJob> start_database_preparations(const std::filesystem::path& folder,
                                                    std::span<const QueuedPreparation> queued,
                                                    ProgressCallback<ProgressLine> progress);

}  // namespace zimbrel::core
