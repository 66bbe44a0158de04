/*
 * Runs one image in a named throwaway container and puts a failed run into words. The name made by
 * image_run_name ties the steps together: the run is started under it, and a container left behind
 * is removed by it. run_image_container returns an error for a run that was cut off or could not
 * be carried out; a container that exits with a failure code still comes back as output, and the
 * caller judges its status.
 */
#include "core/contracts/image_run.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/environment.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// Best effort: whatever the engine answers changes nothing.
void remove_container_by_force(const EngineChoice& engine, const std::string& name) {
  // The removal gets its own 60-second limit and not the run's stop token, which may be the very
  // reason it is needed.
  platform::Command command = engine_command(engine);
  command.arg("rm").arg("--force").arg(name);
  command.in = platform::Stdio::null;
  command.own_process_group = true;
  (void)platform::run_captured(std::move(command), platform::Limits{std::chrono::seconds(60), {}});
}

}  // namespace

std::string image_run_name(std::string_view purpose, platform::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t value = 0;
  // The first byte ends up highest, and the shift below drops the last two: bytes 01 02 03 04 05
  // 06 07 08 give "010203040506".
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return fmt::format("zimbrel-{}-{:012x}", purpose, value >> 16);
}

std::vector<std::string> image_run_args(const std::string& name, std::vector<std::string> args,
                                        const ImageRunLimits& limits) {
  std::vector<std::string> out{"run", "--rm", "--name", name};
  // Labels go before `args` because the engine takes whatever follows the image as the container's
  // command.
  out.insert(out.end(), limits.labels.begin(), limits.labels.end());
  for (auto& arg : args) out.push_back(std::move(arg));
  return out;
}

std::expected<platform::Output, platform::ProcessError> run_image_container(const EngineChoice& engine,
                                                                           const std::string& name,
                                                                           std::vector<std::string> args,
                                                                           const ImageRunLimits& limits) {
  platform::Command removal = engine_command(engine);
  removal.arg("rm").arg("--force").arg(name);
  // Made before the run starts and held until the function returns, so it spans the forced removal
  // below as well.
  const platform::RemovalOnSignal remove_on_signal(std::move(removal));
  platform::Command command = engine_command(engine);
  for (auto& arg : image_run_args(name, std::move(args), limits)) command.arg(std::move(arg));
  command.in = platform::Stdio::null;
  command.own_process_group = true;
  platform::Limits process_limits{limits.time_limit, limits.stop};
  process_limits.max_output = limits.max_output;
  auto output = platform::run_captured(std::move(command), process_limits);
  if (!output) {
    using Kind = platform::ProcessError::Kind;
    const Kind kind = output.error().kind;
    // These are the ends in which the engine's client was stopped while the container may still be
    // running. After a start or wait error no removal is tried.
    if (kind == Kind::timed_out || kind == Kind::cancelled || kind == Kind::too_large)
      remove_container_by_force(engine, name);
  }
  return output;
}

std::string image_run_failure_text(std::string_view image, const platform::ProcessError& error) {
  using Kind = platform::ProcessError::Kind;
  switch (error.kind) {
    case Kind::timed_out:
      // The cast drops fractions, so a deadline of 1500 ms reads as 1s.
      return fmt::format("`{}` did not finish within {}s, so it was stopped", image,
                         std::chrono::duration_cast<std::chrono::seconds>(error.deadline).count());
    case Kind::too_large:
      return fmt::format("`{}` wrote more than {} of output, far more than any answer, so it was stopped", image,
                         platform::byte_count_text(error.limit));
    case Kind::cancelled:
      return fmt::format("the run of `{}` was cancelled", image);
    case Kind::start:
    case Kind::wait:
      break;
  }
  return fmt::format("docker could not run `{}`: {}", image, error.text());
}

std::string engine_failure_said(const platform::Output& output) {
  constexpr std::size_t kept_lines = 12;
  // The views in `lines` point into this string, so it has to live until `said` is built.
  const std::string cleaned = platform::printable_text(output.err, platform::LineBreaks::kept);
  std::vector<std::string_view> lines;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = platform::trim_ascii(rest.substr(0, end));
    // The last line needs its own case: npos + 1 is 0, so the substr would return the same text
    // and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The engine's pointer to its own help says nothing about this run.
    const bool hint = (line.starts_with("See '") || line.starts_with("Run '")) && line.find("--help") != line.npos;
    if (!line.empty() && !hint) lines.push_back(line);
  }
  if (lines.empty()) return "it ended with " + output.status.text();
  // Blank lines and hints are already gone and don't use up the 12; of 15 lines left, the first 3
  // are dropped.
  if (lines.size() > kept_lines) lines.erase(lines.begin(), lines.end() - kept_lines);
  std::string said;
  for (const auto line : lines) {
    if (!said.empty()) said += "; ";
    said += line;
  }
  return said;
}

std::chrono::milliseconds render_time_limit() {
#ifdef ZIMBREL_TEST_HOOKS
  // Without the test define the environment is not consulted and the limit is the constant below.
  if (const auto seconds = platform::system_environment().positive_seconds("ZIMBREL_TEST_RUN_LIMIT_SECONDS"))
    return *seconds;
#endif
  return image_run_time_limit;
}

}  // namespace zimbrel::core
