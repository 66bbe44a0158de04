#pragma once

// Each deployable service's configs/<host>.yaml is written by its own image: the hub writes the
// service's facts to facts/<host>.yaml, mounts them (and the user's overrides/<host>.yaml, when
// there is one) read-only into a throwaway container of the image, runs the contract's `render`
// command and keeps what it prints. A service whose facts, overrides, image and configuration
// file are as last recorded is not run again.

#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/contracts/collect.hpp"
#include "core/contracts/image_run.hpp"
#include "core/generate/render_error.hpp"
#include "core/generate/service_settings.hpp"
#include "platform/process.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// What follows "run --rm --name {run}": a read-only bind "--mount" of {facts} at /hub/facts.yaml,
// the overrides mounted the same way when the file is there, the image and its render command.
std::vector<std::string> contract_render_args(const std::string& image, std::span<const std::string> render,
                                              const std::filesystem::path& facts,
                                              const std::filesystem::path& overrides);

// The limits of a render run: render_time_limit, image_output_limit and the token.
ImageRunLimits render_run_limits(std::stop_token stop = {});

// The hosts whose configuration comes from their contract, in service order. The runs go on all
// at once, each bounded in time and output and abandoned when `stop` is requested; the first
// failure in service order ends it, keeping what the runs before it wrote.
std::expected<std::vector<std::string>, RenderError> render_service_configs(const std::filesystem::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const CoordinationTrust& trust,
                                                                            const DescribeImages& describe,
                                                                            std::stop_token stop = {});

}  // namespace zimbrel::core
