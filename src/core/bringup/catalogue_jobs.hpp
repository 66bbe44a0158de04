#pragma once

// Working off the lock's `recatalogue` map: every service entered there runs its contract's
// "catalogue" job once in a throwaway container, and leaves the map when the job ran or when it
// has none to run. A job that fails keeps its service in the map for the next time.

#include <filesystem>
#include <string>
#include <vector>

#include "core/contracts/collect.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The hosts whose catalogue job ran, in the order run. Nothing runs while `db` is stopped.
std::vector<std::string> rerun_catalogue_jobs(const std::filesystem::path& folder, const records::HubConfig& config,
                                              const DescribeImages& describe, ProgressCallback<ProgressLine> progress);

// What provision_buckets_and_catalogue did: the buckets it had the object storage create, and the
// hosts whose catalogue job ran.
struct BucketsAndCatalogue {
  std::vector<std::string> buckets;
  std::vector<std::string> catalogued;
};

// Makes the buckets that the kept services' blocks ask for exist (running the object storage's init
// container again while the storage runs), then reruns the catalogue jobs. A failure of either step
// is narrated and ends nothing: the next start runs both again.
BucketsAndCatalogue provision_buckets_and_catalogue(const std::filesystem::path& folder,
                                                    const records::HubConfig& config, const DescribeImages& describe,
                                                    ProgressCallback<ProgressLine> progress);

}  // namespace zimbrel::core
