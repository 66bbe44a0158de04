#include "core/contracts/describe.hpp"

#include <fmt/format.h>

#include <array>
#include <future>
#include <utility>

#include "core/contracts/image_interface.hpp"
#include "core/engine/docker.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

namespace {

platform::RandomSource& random_of(const DescribeContext& context) {
  return context.random != nullptr ? *context.random : platform::system_random();
}

bool is_valid_utf8(std::string_view text) { return records::valid_utf8(text) == text; }

EngineChoice engine_of(const DescribeContext& context) { return context.engine ? *context.engine : selected_engine(); }

// What a describe run printed, and whether the image ended it with 0: only then is the answer the
// build's own, the same on every run.
struct DescribeRun {
  std::optional<std::string> output;
  bool exited_zero = false;
};

std::expected<DescribeRun, DescribeFailure> describe_run(const std::string& image, const DescribeContext& context) {
  const std::string name = describe_run_name(random_of(context));
  ImageRunLimits limits;
  limits.time_limit = context.time_limit;
  limits.stop = context.stop;
  auto output = run_image_container(engine_of(context), name, {image}, limits);
  if (!output) return std::unexpected(DescribeFailure{image, image_run_failure_text(image, output.error())});
  if (output->status.signaled || output->status.code == engine_run_failure_exit_code) {
    return std::unexpected(
        DescribeFailure{image, fmt::format("docker could not run `{}`: {}", image, engine_failure_said(*output))});
  }
  if (!output->status.success()) return DescribeRun{};
  if (!is_valid_utf8(output->out)) return DescribeRun{std::nullopt, true};
  return DescribeRun{std::move(output->out), true};
}

// A describe answer, and whether it is the build's own to keep.
struct AskedImage {
  DescribeAnswer answer;
  bool keepable = false;
};

AskedImage ask_image(const std::string& image, const DescribeContext& context) {
  auto run = describe_run(image, context);
  if (!run) return {std::unexpected(std::move(run.error())), false};
  if (!run->output) return {std::optional<records::Description>(), run->exited_zero};
  return {accept_image_description(*run->output), true};
}

// Where each image's answer is kept (its build's keys) and which images of the round are one
// build, when the context keeps answers.
struct BuildsOfRound {
  std::vector<std::vector<std::string>> keys;
  std::vector<std::optional<std::string>> groups;
};

BuildsOfRound builds_of_round(std::span<const std::string> images, const DescribeContext& context) {
  BuildsOfRound round{std::vector<std::vector<std::string>>(images.size()),
                      std::vector<std::optional<std::string>>(images.size())};
  if (context.answers == nullptr) return round;
  const EngineChoice engine = engine_of(context);
  std::vector<std::size_t> pinned;
  std::vector<std::size_t> unpinned;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (auto key = pinned_build_key(engine, images[i])) {
      round.groups[i] = *key;
      round.keys[i].push_back(std::move(*key));
      pinned.push_back(i);
    } else {
      // The same text names the same build while the round lasts, never beyond it.
      round.groups[i] = "reference;" + images[i];
      unpinned.push_back(i);
    }
  }
  if (unpinned.empty()) return round;
  if (context.asked_again != AskedAgain::once_pinned && !context.answers->holds_descriptions()) return round;
  std::vector<std::string> asked;
  for (const std::size_t i : unpinned) asked.push_back(images[i]);
  const auto identities = identify_images_at_once(engine, asked, context.stop);
  std::map<std::string, std::string> group_of_key;
  for (std::size_t j = 0; j < unpinned.size(); ++j) {
    if (!identities[j]) continue;
    auto keys = inspected_build_keys(engine, *identities[j]);
    if (keys.empty()) continue;
    for (const auto& key : keys) group_of_key.emplace(key, keys.front());
    round.groups[unpinned[j]] = keys.front();
    round.keys[unpinned[j]] = std::move(keys);
  }
  // A pinned reference to a build that the round also names without a digest is that build.
  for (const std::size_t i : pinned) {
    if (const auto found = group_of_key.find(round.keys[i].front()); found != group_of_key.end()) {
      round.groups[i] = found->second;
    }
  }
  return round;
}

std::vector<DescribeAnswer> ask_images(std::span<const std::string> images, const DescribeContext& context) {
  const BuildsOfRound round = builds_of_round(images, context);
  const auto recall = [&round, &context](std::size_t i) -> std::optional<AskedImage> {
    if (round.keys[i].empty()) return std::nullopt;
    auto kept = context.answers->description(round.keys[i]);
    if (!kept) return std::nullopt;
    return AskedImage{std::move(*kept), true};
  };
  const auto start = [&images, &context](std::size_t i) {
    return platform::spawn([&image = images[i], &context] { return ask_image(image, context); });
  };
  const auto keep = [&round, &context](std::size_t i, const AskedImage& asked) {
    if (!asked.keepable || !asked.answer) return false;
    if (!round.keys[i].empty()) context.answers->keep_description(round.keys[i], *asked.answer);
    return true;
  };
  std::vector<DescribeAnswer> answers;
  answers.reserve(images.size());
  for (auto& asked : run_once_per_group<AskedImage>(round.groups, recall, start, keep)) {
    answers.push_back(std::move(asked.answer));
  }
  return answers;
}

}  // namespace

DescribeContext default_describe_context(AskedAgain asked_again) {
  DescribeContext context;
  context.engine = selected_engine();
  context.answers = &process_image_answers();
  context.asked_again = asked_again;
  return context;
}

std::string describe_run_name(platform::RandomSource& random) { return image_run_name("describe", random); }

std::expected<std::optional<std::string>, DescribeFailure> run_image_describe(const std::string& image,
                                                                              const DescribeContext& context) {
  auto run = describe_run(image, context);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(run->output);
}

std::optional<records::Description> accept_image_description(std::string_view output) {
  auto description = records::parse_image_description(output);
  if (!description || description->contract != accepted_contract_version) return std::nullopt;
  return std::move(*description);
}

DescribeAnswer describe_image(const std::string& image, const DescribeContext& context) {
  if (context.answers == nullptr) return ask_image(image, context).answer;
  return std::move(ask_images(std::span(&image, 1), context).front());
}

DescribeAnswer describe_image(const std::string& image) {
  return describe_image(image, default_describe_context());
}

std::optional<std::string> image_identity(const std::string& image) {
  const std::pair<std::string, std::string> pair{image, image};
  const auto identities = inspect_image(std::span(&pair, 1));
  if (identities.empty() || !identities.front().inspected) return std::nullopt;
  return identities.front().id;
}

std::vector<DescribeAnswer> describe_images(std::span<const std::string> images,
                                            const std::map<std::string, records::Description>& known,
                                            const DescribeContext& context) {
  std::vector<DescribeAnswer> results(images.size());
  std::vector<std::size_t> asked;
  std::vector<std::string> asked_images;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (const auto found = known.find(images[i]); found != known.end()) {
      results[i] = found->second;
    } else {
      asked.push_back(i);
      asked_images.push_back(images[i]);
    }
  }
  std::vector<DescribeAnswer> answers = ask_images(asked_images, context);
  for (std::size_t j = 0; j < asked.size(); ++j) results[asked[j]] = std::move(answers[j]);
  return results;
}

}  // namespace zimbrel::core
