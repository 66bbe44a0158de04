/*
 * Works out which services would run an image build that the lock does not yet list under
 * `prepared`, and runs the job that build's contract names before the stack comes up on it.
 * Candidates are narrowed to hosts with a new image id; when none is left, neither the database
 * nor a contract is touched. Otherwise the database is started and waited for, the contracts are
 * collected, and the queued jobs are run as one batch. The lock is written host by host, so a
 * later start repeats just the preparations that failed.
 */
#include "core/bringup/bringup_database.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/bringup/bringup_prepare.hpp"
#include "core/config/hub.hpp"
#include "core/contracts/collect.hpp"
#include "core/contracts/describe.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/pins.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

namespace {

struct Candidate {
  std::string host;
  std::string image;
};

// The `ostel` block is looked up apart from the other services and comes first. Its pinned image
// wins over the one its block configures, so the build compared with the lock is the one its
// container would run.
std::vector<Candidate> preparation_candidates(const std::filesystem::path& folder, const records::HubConfig& config) {
  std::vector<Candidate> candidates;
  if (const auto* ostel = ostel_block_if_enabled(config)) {
    const auto images = container_image_map(config, read_lock(folder).pins);
    auto pinned = images.find(ostel->host);
    candidates.push_back({ostel->host, pinned != images.end() ? pinned->second : ostel->image});
  }
  for (auto& service : images_with_pins(folder, config)) {
    candidates.push_back({std::move(service.container), std::move(service.image)});
  }
  return candidates;
}

}  // namespace

std::expected<void, StartError> prepare_service_databases(const std::filesystem::path& folder,
                                                          const records::HubConfig& config,
                                                          ProgressCallback<StartEvent> progress,
                                                          EngineFacts* facts) {
  std::optional<EngineFacts> own;
  // `own` is declared outside the branch because `facts` may point into it until the function
  // returns.
  if (facts == nullptr) facts = &own.emplace(folder);
  const Lock lock = read_lock(folder);
  struct Pair {
    std::string host;
    std::string image;
    std::string identity;
  };
  std::vector<Candidate> candidates = preparation_candidates(folder, config);
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& candidate : candidates) asked.emplace_back(candidate.host, candidate.image);
  // Answers are matched to candidates by position: `asked` was filled in the order of
  // `candidates`, and neither may be sorted or filtered before the loop below has run.
  const auto identities = facts->images(asked);
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    auto identity = identities[i].inspected ? identities[i].id : std::nullopt;
    // An image without an inspection or an id is passed over, not refused: there is no id to
    // compare with the lock or to record afterwards.
    if (!identity) continue;
    auto recorded = lock.prepared.find(candidate.host);
    // If the lock holds id A for a host and its image still resolves to A, the host is skipped; if
    // the same reference now resolves to B, it is prepared again.
    if (recorded != lock.prepared.end() && recorded->second == *identity) continue;
    pairs.push_back({std::move(candidate.host), std::move(candidate.image), std::move(*identity)});
  }
  if (pairs.empty()) return {};

  auto started = run_compose({"compose", "up", "-d", "db"}, folder, start_output_lines(progress));
  // Told before the result is checked, because an `up` that failed may already have pulled an
  // image or created the container.
  facts->containers_changed();
  facts->images_changed();  // compose fetches an image it lacks
  if (!started) return std::unexpected(StartError::refused(std::move(started.error())));
  // `up -d` can return before the server inside the container accepts connections, and the jobs
  // need a database that answers.
  if (auto ready = wait_for_database_step(folder, config, "database", discard_step_event); !ready) {
    return std::unexpected(StartError::refused(ready.error().message()));
  }

  DescribeContext context = hub_describe_context(folder);
  auto collected = collect_service_contracts(
      folder, config, [&context](std::span<const std::string> images) { return describe_images(images, {}, context); });
  if (!collected) return std::unexpected(StartError::refused(collected.error().message()));
  DescribedServices contracts = std::move(*collected);
  if (const auto* ostel = ostel_block_if_enabled(config)) {
    // Looking through `pairs` means the image is asked for its contract just when its build still
    // needs preparing. An empty answer adds no contract, and the loop below then reports the host
    // as a failure.
    for (const auto& pair : pairs) {
      if (pair.host != ostel->host) continue;
      auto asked = describe_image(pair.image, context);
      if (!asked) return std::unexpected(StartError::refused(ContractUnknown{pair.host, asked.error()}.message()));
      if (*asked) contracts.insert_or_assign(pair.host, **asked);
    }
  }

  // Failures are collected instead of ending the loop, so one service's trouble does not keep the
  // others from being prepared and recorded.
  std::vector<std::string> failures;
  std::vector<QueuedPreparation> queued;
  for (const auto& pair : pairs) {
    auto contract = contracts.find(pair.host);
    if (contract == contracts.end()) {
      failures.push_back(fmt::format("`{}`'s image does not say how its database is prepared (run with no command, it "
                                     "has to say what it is), so nothing was started on it.",
                                     pair.host));
      continue;
    }
    const auto& description = contract->second;
    const auto job = description.prepare ? description.jobs.find(*description.prepare) : description.jobs.end();
    if (job == description.jobs.end()) {
      // Nothing to run counts as prepared: the id is recorded at once, and the next start skips
      // this build without asking for its contract.
      if (auto recorded = record_lock_text_entry(folder, pair.host, pair.identity); !recorded) {
        return std::unexpected(StartError::refused(recorded.error().message()));
      }
      continue;
    }
    queued.push_back({pair.host, pair.identity, job->second.command});
  }

  auto runs = start_database_preparations(folder, queued, progress);
  // The runs stream as output lines of the commands they are.
  for (auto& run : runs) run.progress = start_output_lines(progress);
  auto results = run_compose_jobs(std::move(runs));
  // `results`, `runs` and `queued` share one order, so index i names the same host in each.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (!results[i]) {
      failures.push_back(fmt::format("`{}`'s database could not be prepared for the build it would run, so nothing "
                                     "was started on it. It said:\n{}",
                                     queued[i].host, results[i].error()));
      continue;
    }
    // Recorded after the job succeeded, never before: an id written early would make the next
    // start skip a database that was not prepared.
    if (auto recorded = record_lock_text_entry(folder, queued[i].host, queued[i].identity); !recorded) {
      return std::unexpected(StartError::refused(recorded.error().message()));
    }
  }
  if (failures.empty()) return {};
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "\n\n";
    text += failure;
  }
  return std::unexpected(StartError::refused(std::move(text)));
}

}  // namespace zimbrel::core
