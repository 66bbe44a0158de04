#include "core/contracts/describe.hpp"

#include <fmt/format.h>

#include <array>
#include <future>
#include <utility>

#include "core/contracts/image_interface.hpp"
#include "core/engine/docker.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

namespace {

platform::RandomSource& random_of(const DescribeContext& context) {
  return context.random != nullptr ? *context.random : platform::system_random();
}

bool is_valid_utf8(std::string_view text) { return records::valid_utf8(text) == text; }

// Best effort: whatever the engine answers changes nothing.
void remove_container_by_force(const EngineChoice& engine, const std::string& name) {
  platform::Command command = engine_command(engine);
  command.arg("rm").arg("--force").arg(name);
  command.in = platform::Stdio::null;
  (void)platform::run_captured(std::move(command));
}

}  // namespace

DescribeContext default_describe_context() {
  DescribeContext context;
  context.engine = selected_engine();
  return context;
}

std::string describe_run_name(platform::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return fmt::format("zimbrel-describe-{:012x}", value >> 16);
}

std::optional<std::string> run_image_describe(const std::string& image, const DescribeContext& context) {
  const std::string name = describe_run_name(random_of(context));
  const EngineChoice engine = context.engine ? *context.engine : selected_engine();
  platform::Command command = engine_command(engine);
  for (auto& arg : describe_run_args(name, image)) command.arg(std::move(arg));
  command.in = platform::Stdio::null;
  command.own_process_group = true;

  auto output = platform::run_captured(std::move(command), platform::Limits{context.time_limit, context.stop});
  if (!output) {
    // Killing the engine's program leaves its container running: take it away.
    const auto kind = output.error().kind;
    if (kind == platform::ProcessError::Kind::timed_out || kind == platform::ProcessError::Kind::cancelled)
      remove_container_by_force(engine, name);
    return std::nullopt;
  }
  if (!output->status.success()) return std::nullopt;
  if (!is_valid_utf8(output->out)) return std::nullopt;
  return std::move(output->out);
}

std::optional<records::Description> accept_image_description(std::string_view output) {
  auto description = records::parse_image_description(output);
  if (!description || description->contract != accepted_contract_version) return std::nullopt;
  return std::move(*description);
}

std::optional<records::Description> describe_image(const std::string& image, const DescribeContext& context) {
  const auto output = run_image_describe(image, context);
  if (!output) return std::nullopt;
  return accept_image_description(*output);
}

std::optional<records::Description> describe_image(const std::string& image) {
  return describe_image(image, default_describe_context());
}

std::optional<std::string> image_identity(const std::string& image) {
  const std::pair<std::string, std::string> pair{image, image};
  const auto identities = inspect_image(std::span(&pair, 1));
  if (identities.empty() || !identities.front().inspected) return std::nullopt;
  return identities.front().id;
}

std::vector<std::optional<records::Description>> describe_images(
    std::span<const std::string> images, const std::map<std::string, records::Description>& known,
    const DescribeContext& context) {
  std::vector<std::optional<records::Description>> results(images.size());
  std::vector<std::pair<std::size_t, std::future<std::optional<records::Description>>>> running;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (const auto found = known.find(images[i]); found != known.end()) {
      results[i] = found->second;
    } else {
      running.emplace_back(i, platform::spawn([&image = images[i], &context] { return describe_image(image, context); }));
    }
  }
  for (auto& [index, future] : running) future.wait();
  for (auto& [index, future] : running) results[index] = future.get();
  return results;
}

}  // namespace zimbrel::core
