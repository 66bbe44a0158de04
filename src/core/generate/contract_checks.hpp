#pragma once

// Checks of the services' self-descriptions (contracts) against a hub's configuration, and the
// decisions taken from them while service configurations are rendered. All pure functions.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

// The first deployable service whose contract calls it by another name, as the sentence a
// command stops with; nothing when every contract agrees (or there is none).
std::optional<std::string> image_name_mismatches(const records::HubConfig& config,
                                                 const DescribedServices& contracts);

// "`host` (image)" of the enabled identity server and of every deployable service, in service
// order, whose host has no contract.
std::vector<std::string> undescribed_services(const records::HubConfig& config, const DescribedServices& contracts);

// What one run of an image with no command said.
struct DescribeOutcome {
  struct Described {
    std::string output;  // standard output, unchanged
  };
  struct NothingDescribed {
    std::string said;  // standard error, trimmed
  };
  struct Failed {
    std::string said;
  };
  std::variant<Described, NothingDescribed, Failed> value;
};
// 0: described; 78: nothing to describe; anything else, or no exit code: failed.
DescribeOutcome classify_describe_exit(bool exited, int code, std::string output, std::string_view error_output);

// The task service's host and what is wrong when the periodic runner this hub would run is not
// the one the task service's contract names beside it (digests left aside).
std::optional<std::pair<std::string, std::string>> sidecar_image_warnings(const records::HubConfig& config,
                                                                          const DescribedServices& contracts);

// The new `recatalogue` entry of a service after its facts were rendered again.
std::optional<bool> next_recatalogue_flag(const std::optional<records::Rendering>& previous,
                                          std::string_view hosts, std::string_view apart,
                                          std::optional<bool> current);

}  // namespace zimbrel::core
