#pragma once

// Service images describe themselves: run with no command, an image prints its contract as one
// JSON document on standard output and exits with 0. These run images that way, accept only
// contract version 2, tell which build of an image the engine holds, and describe lists of images
// at once. What the image answered is a description or none; a run that got no answer of the
// image's own (the engine or the fetch failed, the run outlived its limit, wrote past its bound or
// was cancelled) is a failure, which nobody should remember as the image's answer.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/image_run.hpp"
#include "core/engine/engine.hpp"
#include "platform/random.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

inline constexpr std::uint32_t accepted_contract_version = 2;
inline constexpr std::chrono::seconds describe_time_limit{600};
// What an engine's `run` exits with when it failed itself (the image could not be fetched or the
// container not made), rather than passing on the container's exit code.
inline constexpr int engine_run_failure_exit_code = 125;

// A describe run that got no answer of the image's own.
struct DescribeFailure {
  std::string image;
  std::string text;  // a sentence naming the image: why it could not be asked
  const std::string& message() const { return text; }
  bool operator==(const DescribeFailure&) const = default;
};

// The image's description, none when it answered without one, or why it could not be asked.
using DescribeAnswer = std::expected<std::optional<records::Description>, DescribeFailure>;

// What the describe runs of one command share.
struct DescribeContext {
  std::optional<EngineChoice> engine;        // none: the engine of this process
  std::chrono::milliseconds time_limit = describe_time_limit;
  platform::RandomSource* random = nullptr;  // none: the system source
  std::stop_token stop;                      // abandons the runs, killing their engine children
  std::vector<std::string> labels;           // "--label" options of the hub the runs are for
};

// The engine of this process (found now), the 600-second limit, the system random source, no stop.
DescribeContext default_describe_context();

// The default context of runs for the hub in the folder: they carry its mark and the folder's label
// (none when the folder records no id).
DescribeContext hub_describe_context(const std::filesystem::path& folder);

// "zimbrel-describe-" and the top 48 bits of a random 64-bit number in 12 lower-case hex digits.
std::string describe_run_name(platform::RandomSource& random);

// "run --rm --name {run name} {image}" with nothing after the image. Answers standard output when
// the run exits with 0 and it is valid UTF-8, none for any other answer of the image. A run that
// outlives the limit, writes more than image_output_limit or is abandoned is killed, its container
// removed by force, and it fails; so does a run the engine could not make.
std::expected<std::optional<std::string>, DescribeFailure> run_image_describe(const std::string& image,
                                                                              const DescribeContext& context);

// The description in a describe run's output when it reads as one and its contract is 2.
std::optional<records::Description> accept_image_description(std::string_view output);

DescribeAnswer describe_image(const std::string& image, const DescribeContext& context);
DescribeAnswer describe_image(const std::string& image);

// The image's `Id` as the engine reports it.
std::optional<std::string> image_identity(const std::string& image);

// One result per image, in input order: a copy of the known description of exactly that
// reference, else the image's description. The runs go on all at once.
std::vector<DescribeAnswer> describe_images(
    std::span<const std::string> images, const std::map<std::string, records::Description>& known,
    const DescribeContext& context);

}  // namespace zimbrel::core
