#pragma once

// Service images describe themselves: run with no command, an image prints its contract as one
// JSON document on standard output and exits with 0. These run images that way, accept only
// contract version 2, tell which build of an image the engine holds, and describe lists of images
// at once. Every failure is the absence of a description; the callers word it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "platform/random.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

inline constexpr std::uint32_t accepted_contract_version = 2;
inline constexpr std::chrono::seconds describe_time_limit{600};

// What the describe runs of one command share.
struct DescribeContext {
  std::optional<EngineChoice> engine;        // none: the engine of this process
  std::chrono::milliseconds time_limit = describe_time_limit;
  platform::RandomSource* random = nullptr;  // none: the system source
  std::stop_token stop;                      // abandons the runs, killing their engine children
};

// The engine of this process (found now), the 600-second limit, the system random source, no stop.
DescribeContext default_describe_context();

// "zimbrel-describe-" and the top 48 bits of a random 64-bit number in 12 lower-case hex digits.
std::string describe_run_name(platform::RandomSource& random);

// "run --rm --name {run name} {image}" with nothing after the image. Answers standard output when
// the run exits with 0 and it is valid UTF-8. A run that outlives the limit or is abandoned is
// killed and its container removed by force.
std::optional<std::string> run_image_describe(const std::string& image, const DescribeContext& context);

// The description in a describe run's output when it reads as one and its contract is 2.
std::optional<records::Description> accept_image_description(std::string_view output);

std::optional<records::Description> describe_image(const std::string& image, const DescribeContext& context);
std::optional<records::Description> describe_image(const std::string& image);

// The image's `Id` as the engine reports it.
std::optional<std::string> image_identity(const std::string& image);

// One result per image, in input order: a copy of the known description of exactly that
// reference, else the image's description. The runs go on all at once.
std::vector<std::optional<records::Description>> describe_images(
    std::span<const std::string> images, const std::map<std::string, records::Description>& known,
    const DescribeContext& context);

}  // namespace zimbrel::core
