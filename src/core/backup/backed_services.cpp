/*
 * Compares the services a backup recorded with what the hub would run now, giving each a row with
 * a verdict. compare_backed_up_services calls compare_backed_up_service for each in turn; that one
 * starts from Missing with the hub's side empty, and fills it in as far as the configuration and
 * the image lookup allow. service_match_word gives the verdict its printed word.
 */
#include "core/backup/backed_services.hpp"

#include <algorithm>

#include "core/config/hub.hpp"

namespace zimbrel::core {

std::string_view service_match_word(ServiceMatch match) {
  switch (match) {
    case ServiceMatch::Same: return "same";
    case ServiceMatch::DifferentTag: return "different tag";
    case ServiceMatch::DifferentBuild: return "different build";
    case ServiceMatch::Missing: return "MISSING";
    case ServiceMatch::SameTag: return "same tag";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets a compiler
  // warn when a new one is not handled.
  return "MISSING";
}

BackupServiceRow compare_backed_up_service(const records::ManifestService& service,
                                           std::span<const records::ServiceName> deployable,
                                           const records::HubConfig& config, const HubImageIdOf& hub_image_id_of) {
  BackupServiceRow row{service.id, service.host, service.image, service.image_id, std::nullopt, std::nullopt,
                       ServiceMatch::Missing};
  const bool deployed =
      std::any_of(deployable.begin(), deployable.end(), [&](records::ServiceName name) { return name == service.id; });
  if (!deployed) return row;
  const records::ServiceBlock& block = hub_service_by_name(config, service.id);
  // A deployable service whose block names no image stays Missing too, and the lookup is not
  // asked.
  if (!block.image) return row;
  row.hub_image = *block.image;
  row.hub_image_id = hub_image_id_of(service.host);
  // The reference decides before the build: a:1 in the backup and a:2 in the hub is DifferentTag
  // even if both identifiers are equal.
  if (*row.hub_image != service.image) {
    row.status = ServiceMatch::DifferentTag;
  } else if (!service.image_id || !row.hub_image_id) {
    row.status = ServiceMatch::SameTag;
  } else if (*service.image_id != *row.hub_image_id) {
    row.status = ServiceMatch::DifferentBuild;
  } else {
    row.status = ServiceMatch::Same;
  }
  return row;
}

std::vector<BackupServiceRow> compare_backed_up_services(std::span<const records::ManifestService> services,
                                                         std::span<const records::ServiceName> deployable,
                                                         const records::HubConfig& config,
                                                         const HubImageIdOf& hub_image_id_of) {
  std::vector<BackupServiceRow> rows;
  rows.reserve(services.size());
  for (const auto& service : services) {
    rows.push_back(compare_backed_up_service(service, deployable, config, hub_image_id_of));
  }
  return rows;
}

}  // namespace zimbrel::core
