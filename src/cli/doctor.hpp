#pragma once

// The doctor command's report: the table rows, the remedies as printed, the JSON document.

#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ui.hpp"
#include "core/engine/engine_report.hpp"
#include "core/engine/git.hpp"

namespace zimbrel::cli {

// The engine's command line, compose, the daemon and git, each with what was found.
std::vector<Row> doctor_rows(const core::EngineReport& report, const core::GitVersion& git);
// {"engine": the report, "git": {"cli", "cli_version"}, "ready": whether the engine can be used}.
nlohmann::json doctor_document(const core::EngineReport& report, const core::GitVersion& git);
// Every remedy with its steps, on standard error.
void print_remedies(const std::vector<core::Remedy>& remedies);

}  // namespace zimbrel::cli
