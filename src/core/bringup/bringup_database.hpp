#pragma once

// A hub's database at bring-up: the preparation of services' databases for the builds they run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/backup/database_wait.hpp"
#include "core/bringup/bringup_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

class EngineFacts;

// Runs the preparation job of every service whose image build the lock has not recorded as
// prepared, the database started alone first; records each build prepared. Any failure refuses.
// The images are asked of `facts` when given, which learn that the database was started.
std::expected<void, StartError> prepare_service_databases(const std::filesystem::path& folder,
                                                          const records::HubConfig& config,
                                                          ProgressCallback<StartEvent> progress,
                                                          EngineFacts* facts = nullptr);

}  // namespace zimbrel::core
