#pragma once

// One run of a service image through the engine, as the hub asks it something (what it is, its
// configuration, its pending migrations): a named throwaway container, its output captured under a
// bound, the run bounded in time and abandoned on cancellation. An abandoned run's container is
// removed by force, since ending the engine's client leaves it running.

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

// Far above any description, configuration or plan an image prints.
inline constexpr std::size_t image_output_limit = std::size_t{4} << 20;
// A render or plan run may have to fetch its image first.
inline constexpr std::chrono::seconds image_run_time_limit{600};

struct ImageRunLimits {
  std::chrono::milliseconds time_limit = image_run_time_limit;
  std::size_t max_output = image_output_limit;
  std::stop_token stop;
  // "--label" options of the hub the run is for (hub_object_label_options): its container carries
  // the hub's mark and the folder it was run for.
  std::vector<std::string> labels;
};

// "zimbrel-{purpose}-" and the top 48 bits of a random 64-bit number in 12 lower-case hex digits.
std::string image_run_name(std::string_view purpose, platform::RandomSource& random);

// "run --rm --name {name}", the labels, then `args`: the engine's arguments of a run.
std::vector<std::string> image_run_args(const std::string& name, std::vector<std::string> args,
                                        const ImageRunLimits& limits);

// Runs "run --rm --name {name}", the labels, and then `args` (the image and what follows it) with standard input
// empty. A run past its limit, its bound or cancelled is killed and its container removed by force.
std::expected<platform::Output, platform::ProcessError> run_image_container(const EngineChoice& engine,
                                                                           const std::string& name,
                                                                           std::vector<std::string> args,
                                                                           const ImageRunLimits& limits);

// Why a run gave no answer of the image's own, as a clause about the image: "`{image}` did not
// finish within 600s", "`{image}` wrote more than 4 MiB of output, far more than an answer", or
// the engine's failure.
std::string image_run_failure_text(std::string_view image, const platform::ProcessError& error);

// What the engine said when its run failed: the last lines of its standard error on one line,
// joined by "; ", cleaned of terminal controls and of the engine's hint at its help, or the way it
// ended when it said nothing.
std::string engine_failure_said(const platform::Output& output);

// The limit of render and plan runs; test builds may shorten it through the environment, so that a
// stuck image can be tested in seconds.
std::chrono::milliseconds render_time_limit();

}  // namespace zimbrel::core
