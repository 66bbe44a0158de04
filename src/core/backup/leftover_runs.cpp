#include "core/backup/leftover_runs.hpp"

#include <fmt/format.h>

#include <array>

#include "core/engine/compose_job.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/process_text.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

namespace {

std::vector<std::string> listed_names(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = platform::trim_ascii(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (is_leftover_run_name(line)) names.emplace_back(line.starts_with('/') ? line.substr(1) : line);
  }
  return names;
}

}  // namespace

std::string run_container_name(std::string_view prefix) {
  std::array<std::uint8_t, 6> bytes{};
  platform::system_random().fill(bytes);
  std::string name(prefix);
  for (const std::uint8_t b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

bool is_leftover_run_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  for (const std::string_view prefix : {kCopyContainerPrefix, kReplayContainerPrefix, kJobContainerPrefix}) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> stop_leftover_runs(const std::filesystem::path& folder) {
  const auto mark = read_hub_mark(folder);
  if (!mark) return std::vector<std::string>{};
  const std::string filter = "label=" + hub_mark_label(*mark);
  auto listed = run_with_deadline(
      engine_in_folder(folder, {"ps", "--all", "--filter", filter, "--format", "{{.Names}}"}), inspect_deadline());
  if (!listed || !listed->status.success()) return std::vector<std::string>{};
  const auto names = listed_names(listed->out);
  if (names.empty()) return names;
  std::vector<std::string> args{"rm", "--force"};
  args.insert(args.end(), names.begin(), names.end());
  auto removed = run_with_deadline(engine_in_folder(folder, std::move(args)), std::chrono::seconds(60));
  if (!removed) return std::unexpected(fmt::format("docker rm: {}", removed.error()));
  if (!removed->status.success()) return std::unexpected(fmt::format("docker rm: {}", child_failure_text(*removed)));
  return names;
}

}  // namespace zimbrel::core
