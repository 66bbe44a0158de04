/*
 * Turns queued preparations into compose jobs without running them; the caller runs the batch.
 */
#include "core/bringup/bringup_prepare.hpp"

#include <fmt/format.h>

namespace zimbrel::core {

std::vector<ComposeJob> start_database_preparations(const std::filesystem::path& folder,
                                                    std::span<const QueuedPreparation> queued,
                                                    ProgressCallback<ProgressLine> progress) {
  std::vector<ComposeJob> runs;
  runs.reserve(queued.size());
  for (const auto& preparation : queued) {
    report_start_progress(progress, fmt::format("Preparing {}'s database for the build it runs", preparation.host));
    // Jobs keep the order of `queued`, which the caller uses to match results to hosts. The line
    // callback set here is a default that a caller may replace before the run.
    runs.push_back({compose_run_job_args(preparation.host, preparation.command), folder,
                    [progress](const ComposeOutputLine& line) { progress(ProgressLine{line.text, 1}); }});
  }
  return runs;
}

}  // namespace zimbrel::core
