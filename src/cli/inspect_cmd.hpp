#pragma once

// `inspect`: what a service's image says of itself.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "core/contracts/describe.hpp"
#include "records/contract.hpp"

namespace zimbrel::cli {

// Runs an image once with no command and answers what it printed, none when it answered nothing
// usable, or why it could not be asked.
using ImageDescribeRun =
    std::function<std::expected<std::optional<std::string>, core::DescribeFailure>(const std::string& image)>;

// The present texts, in order.
std::vector<std::string> collect_present_strings(std::span<const std::optional<std::string>> texts);

// The overview table of a contract read from `image`, row by row.
std::vector<Row> inspect_overview_rows(const records::Description& contract, std::string_view image);

// One row per job of the contract, in name order: its summary and the command it runs.
std::vector<Row> inspect_job_rows(const records::Description& contract);

// What the image printed as a generic JSON value (keys in byte order, unknown keys kept), or none
// when it is not one JSON document.
std::optional<nlohmann::json> image_description_document(std::string_view output);

// `inspect` with the image runs made by `run`.
CommandResult run_inspect_with(InspectArgs args, bool json, const ImageDescribeRun& run);

}  // namespace zimbrel::cli
