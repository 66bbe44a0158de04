#include "core/engine/compose_validate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/engine.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kRefused = "the engine does not accept the compose file:\n{}";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> compose_check_lines(std::string_view error_output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= error_output.size()) {
    std::size_t end = error_output.find('\n', start);
    if (end == std::string_view::npos) end = error_output.size();
    std::string_view line = error_output.substr(start, end - start);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::expected<void, std::string> check_compose_file(const std::filesystem::path& folder) {
  platform::Command command = engine_command(selected_engine());
  command.arg("compose").arg("config").arg("--quiet");
  command.cwd = folder;
  command.in = platform::Stdio::null;
  auto run = platform::run_captured(std::move(command));
  if (!run) return std::unexpected(fmt::format(fmt::runtime(kRefused), run.error().text()));
  if (!run->status.success())
    return std::unexpected(
        fmt::format(fmt::runtime(kRefused), fmt::join(compose_check_lines(platform::utf8_lossy(run->err)), "\n")));
  return {};
}

}  // namespace zimbrel::core
