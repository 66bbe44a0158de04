/*
 * Runs the engine's own check of the compose file in a deployment folder and turns a non-zero exit
 * into one refusal text that carries the non-blank lines of the child's standard error.
 */
#include "core/engine/compose_validate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kRefused = "the engine does not accept the compose file:\n{}";

}  // namespace

std::vector<std::string> compose_check_lines(std::string_view error_output) {
  std::vector<std::string> lines;
  while (auto line = platform::next_nonblank_line(error_output)) lines.emplace_back(*line);
  return lines;
}

std::expected<void, std::string> check_compose_file(const std::filesystem::path& folder) {
  platform::Command command = engine_command(selected_engine());
  command.arg("compose").arg("config").arg("--quiet");
  in_deployment_folder(command, folder);
  command.in = platform::Stdio::null;
  // The command is passed by copy, so its arguments are still there for engine_run_error_text to
  // label a timeout with; moving it in could leave that text without its label.
  auto run = run_engine_child(command, engine_limit(EngineWork::compose_query));
  if (!run) {
    // An engine that does not answer said nothing about the file.
    if (run.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(engine_run_error_text(command, run.error()));
    return std::unexpected(fmt::format(fmt::runtime(kRefused), run.error().text()));
  }
  if (!run->status.success())
    return std::unexpected(
        fmt::format(fmt::runtime(kRefused), fmt::join(compose_check_lines(platform::utf8_lossy(run->err)), "\n")));
  return {};
}

}  // namespace zimbrel::core
