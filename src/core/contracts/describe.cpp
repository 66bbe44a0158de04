/*
 * Runs images in containers to learn what they say about themselves. run_image_describe starts the
 * container and sorts its outcome, accept_image_description parses the output, and describe_image
 * joins the two; describe_images does this for many images at the same time. Throughout, an error
 * means that the image could not be asked, while an empty optional means that it ran but gave no
 * usable description.
 */
#include "core/contracts/describe.hpp"

#include <fmt/format.h>

#include <array>
#include <future>
#include <utility>

#include "core/bringup/hub_ownership.hpp"
#include "core/contracts/image_interface.hpp"
#include "core/engine/docker.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

namespace {

// The context does not own its random source, so one that is set must outlive the use of this
// reference; null selects the system's.
platform::RandomSource& random_of(const DescribeContext& context) {
  return context.random != nullptr ? *context.random : platform::system_random();
}

// Any difference between the text and what valid_utf8 returns for it counts as invalid.
bool is_valid_utf8(std::string_view text) { return records::valid_utf8(text) == text; }

}  // namespace

DescribeContext default_describe_context() {
  DescribeContext context;
  context.engine = selected_engine();
  return context;
}

DescribeContext hub_describe_context(const std::filesystem::path& folder) {
  DescribeContext context = default_describe_context();
  context.labels = hub_object_label_options(read_hub_mark(folder), folder);
  return context;
}

std::string describe_run_name(platform::RandomSource& random) { return image_run_name("describe", random); }

std::expected<std::optional<std::string>, DescribeFailure> run_image_describe(const std::string& image,
                                                                              const DescribeContext& context) {
  const std::string name = describe_run_name(random_of(context));
  // A context without an engine still works, as the selected one is looked up for this run.
  const EngineChoice engine = context.engine ? *context.engine : selected_engine();
  ImageRunLimits limits;
  limits.time_limit = context.time_limit;
  limits.stop = context.stop;
  limits.labels = context.labels;
  auto output = run_image_container(engine, name, {image}, limits);
  if (!output) return std::unexpected(DescribeFailure{image, image_run_failure_text(image, output.error())});
  // A signal or the engine's own failure code says nothing about the image, so it is an error.
  // Other non-zero exits are taken below as the image's answer that it has no description.
  if (output->status.signaled || output->status.code == engine_run_failure_exit_code) {
    return std::unexpected(
        DescribeFailure{image, fmt::format("docker could not run `{}`: {}", image, engine_failure_said(*output))});
  }
  if (!output->status.success()) return std::optional<std::string>();
  // Output that is not UTF-8 is treated like an image without a description, before any parsing.
  if (!is_valid_utf8(output->out)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(output->out));
}

std::optional<records::Description> accept_image_description(std::string_view output) {
  auto description = records::parse_image_description(output);
  // Unparsable output and a description under another contract version give the same empty result,
  // so the caller cannot tell them apart.
  if (!description || description->contract != accepted_contract_version) return std::nullopt;
  return std::move(*description);
}

DescribeAnswer describe_image(const std::string& image, const DescribeContext& context) {
  auto output = run_image_describe(image, context);
  if (!output) return std::unexpected(std::move(output.error()));
  // Two layers are unwrapped: `output` tells whether the run happened, `*output` whether it gave
  // text, and `**output` is that text.
  if (!*output) return std::optional<records::Description>();
  return accept_image_description(**output);
}

DescribeAnswer describe_image(const std::string& image) {
  return describe_image(image, default_describe_context());
}

std::optional<std::string> image_identity(const std::string& image) {
  const std::pair<std::string, std::string> pair{image, image};
  // The span covers the single local pair, which serves as a list of one without a container.
  const auto identities = inspect_image(std::span(&pair, 1));
  if (identities.empty() || !identities.front().inspected) return std::nullopt;
  return identities.front().id;
}

std::vector<DescribeAnswer> describe_images(std::span<const std::string> images,
                                            const std::map<std::string, records::Description>& known,
                                            const DescribeContext& context) {
  // Sized up front so that answers can be stored by index: if the second of three images is known,
  // tasks 0 and 2 fill the slots around it and the input order holds.
  std::vector<DescribeAnswer> results(images.size());
  std::vector<std::pair<std::size_t, platform::Task<DescribeAnswer>>> running;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (const auto found = known.find(images[i]); found != known.end()) {
      results[i] = found->second;
    } else {
      // The task refers to the caller's image string and context instead of copying them, so it
      // must finish before this function returns.
      running.emplace_back(i, platform::spawn([&image = images[i], &context] { return describe_image(image, context); }));
    }
  }
  // All tasks are waited for before the first result is taken, so none is still using those
  // references while results are collected.
  for (auto& [index, future] : running) future.wait();
  for (auto& [index, future] : running) results[index] = future.get();
  return results;
}

}  // namespace zimbrel::core
