/*
 * Brings the object storage's buckets and the services' catalogues up to date with what the hub
 * hosts. The lock's `recatalogue` map serves as the work list: its hosts are read once, and each
 * is taken out as soon as it is dealt with, so an interrupted run resumes with the rest. Problems
 * are sent to `progress` as messages and the work goes on with the next host or step.
 */
#include "core/bringup/catalogue_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine/compose.hpp"
#include "core/engine/compose_job.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/bringup/provision.hpp"
#include "core/generate/compose_file.hpp"
#include "core/state/lock_file.hpp"
#include "core/contracts/service_contracts.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// Reads the lock afresh for each host, so the write carries the current state of its other
// entries. A failed write is ignored: the host stays in the map and its job runs again next time.
void drop_from_map(const std::filesystem::path& folder, const std::string& host) {
  Lock lock = read_lock(folder);
  lock.recatalogue.erase(host);
  (void)write_lock(folder, lock);
}

}  // namespace

std::vector<std::string> rerun_catalogue_jobs(const std::filesystem::path& folder, const records::HubConfig& config,
                                              const DescribeImages& describe, ProgressCallback<ProgressLine> progress) {
  std::vector<std::string> hosts;
  for (const auto& [host, state] : read_lock(folder).recatalogue) hosts.push_back(host);
  // With the database stopped the map is left as it is, so the work waits for a later start.
  if (hosts.empty() || !service_is_running(folder, "db")) return {};
  std::vector<std::string> catalogued;
  for (const auto& host : hosts) {
    std::optional<records::Description> contract;
    // A host that no service has, or whose service is inactive, gets no contract; it then has no
    // job either and is dropped from the map below.
    if (auto name = service_name_by_host(config, host); name && service_is_active(config, *name)) {
      auto asked = service_contract(folder, config, host, describe);
      if (!asked) {
        // Kept for the next start, which asks again.
        progress(ProgressLine{asked.error().message(), 1});
        continue;
      }
      contract = std::move(*asked);
    }
    const records::Job* job = nullptr;
    if (contract) {
      if (auto found = contract->jobs.find("catalogue"); found != contract->jobs.end()) job = &found->second;
    }
    if (job == nullptr) {
      drop_from_map(folder, host);
      continue;
    }
    progress(ProgressLine{fmt::format("What the hub's services host changed: {} catalogues it", host), 1});
    auto ran = run_compose_job({compose_run_args(host, job->command, {}), folder,
                                [progress](const ComposeOutputLine& line) { progress(ProgressLine{line.text, 0}); }});
    if (!ran) {
      progress(ProgressLine{fmt::format("{} could not catalogue what the hub's services host \u2014 it runs on, with a "
                                        "catalogue that is behind, and tries again at the next start: {}",
                                        host, platform::trim_ascii(ran.error())),
                            1});
      // The host stays in the map, which is what makes the next start try again.
      continue;
    }
    catalogued.push_back(host);
    drop_from_map(folder, host);
  }
  return catalogued;
}

BucketsAndCatalogue provision_buckets_and_catalogue(const std::filesystem::path& folder,
                                                    const records::HubConfig& config, const DescribeImages& describe,
                                                    ProgressCallback<ProgressLine> progress) {
  BucketsAndCatalogue done;
  std::vector<std::string> buckets;
  for (const records::ServiceName name : services_enabled_or_retained(config)) {
    for (const auto& [purpose, bucket] : hub_service_by_name(config, name).buckets) {
      // Services may share a bucket: two blocks that both name `media` put it in the list once.
      if (std::find(buckets.begin(), buckets.end(), bucket.bucket_name) == buckets.end()) {
        buckets.push_back(bucket.bucket_name);
      }
    }
  }
  // A compose file without the init container has no bucket to make.
  if (!buckets.empty() && compose_file_has_service(folder, config.minio.init_container_host)) {
    auto made = create_buckets(folder, config, buckets, progress);
    if (!made) {
      progress(ProgressLine{made.error().message(), 1});
    } else if (*made) {
      // Buckets are reported as made just when the call succeeded and answered true; after an
      // error or false the list stays empty.
      done.buckets = std::move(buckets);
    }
  }
  // Runs whatever became of the buckets, and after them, so a catalogue job finds the buckets that
  // could be made.
  done.catalogued = rerun_catalogue_jobs(folder, config, describe, progress);
  return done;
}

}  // namespace zimbrel::core
