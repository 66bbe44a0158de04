#pragma once

// Before a restore: each service a backup recorded, compared with the hub about to be overwritten.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/docker.hpp"
#include "records/backup_manifest.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

// The verdict on one backed-up service.
enum class ServiceMatch {
  Same,            // same image reference and the same build
  DifferentTag,    // the hub names another image reference
  DifferentBuild,  // same reference, both identifiers known and different
  Missing,         // the hub deploys no service of that name
  SameTag,         // same reference, but a build identifier is unknown
};

// "same", "different tag", "different build", "MISSING", "same tag".
std::string_view service_match_word(ServiceMatch match);

struct BackupServiceRow {
  records::ServiceName id;
  std::string host;
  std::string image;
  std::optional<std::string> image_id;
  std::optional<std::string> hub_image;     // absent when Missing
  std::optional<std::string> hub_image_id;  // absent when Missing
  ServiceMatch status = ServiceMatch::Missing;
  bool operator==(const BackupServiceRow&) const = default;
};

// The identifier the engine holds now for the image of the container with this host.
using HubImageIdOf = std::function<std::optional<std::string>(std::string_view host)>;

// `deployable` holds the hub's deployable service names. The lookup is asked by the host the
// backup recorded, and only when the hub deploys the service.
BackupServiceRow compare_backed_up_service(const records::ManifestService& service,
                                           std::span<const records::ServiceName> deployable,
                                           const records::HubConfig& config, const HubImageIdOf& hub_image_id_of);

// One row per backed-up service, in the manifest's order.
std::vector<BackupServiceRow> compare_backed_up_services(std::span<const records::ManifestService> services,
                                                         std::span<const records::ServiceName> deployable,
                                                         const records::HubConfig& config,
                                                         const HubImageIdOf& hub_image_id_of);

}  // namespace zimbrel::core
