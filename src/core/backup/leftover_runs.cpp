/*
 * Names throwaway containers with a known prefix and random digits, and later picks them out of a
 * hub's survey by that prefix alone to remove them in one engine call.
 */
#include "core/backup/leftover_runs.hpp"

#include <fmt/format.h>

#include <array>

#include "core/engine/compose_job.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "platform/process_text.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

std::string run_container_name(std::string_view prefix) {
  std::array<std::uint8_t, 6> bytes{};
  platform::system_random().fill(bytes);
  std::string name(prefix);
  for (const std::uint8_t b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

bool is_leftover_run_name(std::string_view name) {
  // The engine may write the name as "/zimbrel-copy-0a1b2c3d4e5f"; with the slash left on, no
  // prefix would match.
  if (name.starts_with('/')) name.remove_prefix(1);
  for (const std::string_view prefix : {kCopyContainerPrefix, kReplayContainerPrefix, kJobContainerPrefix}) {
    // A name that is nothing but the prefix does not count, since something must follow it.
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> stop_leftover_runs(const std::filesystem::path& folder,
                                                                        const HubSurvey& survey) {
  std::vector<std::string> names;
  for (const EngineObject& object : survey.own)
    if (object.kind == EngineObject::Kind::Container && is_leftover_run_name(object.name))
      names.push_back(object.name.starts_with('/') ? object.name.substr(1) : object.name);
  // `docker rm` without a name is an error, so an empty list ends here as a success.
  if (names.empty()) return names;
  std::vector<std::string> args{"rm", "--force"};
  args.insert(args.end(), names.begin(), names.end());
  // All names go into one call, so a single failure makes the whole answer an error and the names
  // are not returned.
  auto removed = run_with_deadline(engine_in_folder(folder, std::move(args)), std::chrono::seconds(60));
  if (!removed) return std::unexpected(fmt::format("docker rm: {}", removed.error()));
  if (!removed->status.success()) return std::unexpected(fmt::format("docker rm: {}", child_failure_text(*removed)));
  return names;
}

}  // namespace zimbrel::core
