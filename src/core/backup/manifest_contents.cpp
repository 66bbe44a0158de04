/*
 * Turns a hub's configuration into the image list of a backup, and joins what the engine said
 * about those images back onto that list. The list is first flattened into (key, image) pairs for
 * the inspection. The identities that come back are then matched by key: the host for a service,
 * the first half of the pair for infrastructure. Both sides must therefore use the same keys, or
 * an entry ends up without its image id.
 */
#include "core/backup/manifest_contents.hpp"

#include <algorithm>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"

namespace zimbrel::core {

namespace {

const ImageIdentity* identity_for(std::span<const ImageIdentity> identities, std::string_view key) {
  // With two identities under one key the first wins. The pointer leads into the caller's span and
  // is good only as long as that span's data.
  const auto found = std::find_if(identities.begin(), identities.end(),
                                  [&](const ImageIdentity& identity) { return identity.name == key; });
  return found == identities.end() ? nullptr : &*found;
}

}  // namespace

BackupImageList backup_image_list(const records::HubConfig& config) {
  BackupImageList list;
  for (const auto& name : keep_deployable_services(config, service_entries(config))) {
    const auto& block = hub_service_by_name(config, name);
    // A service without an image of its own is kept with an empty reference, so it still appears
    // in the manifest.
    list.services.push_back({block.host, name, block.image.value_or("")});
  }
  auto& infra = list.infrastructure;
  infra.emplace_back("db", config.db.image);
  infra.emplace_back(config.local_redis.host, config.local_redis.image);
  infra.emplace_back(config.minio.host, config.minio.image);
  infra.emplace_back(config.minio.init_container_host, config.minio.init_container_image);
  infra.emplace_back(config.gateway.host, config.gateway.image);
  if (config.mesh && config.mesh->enabled) infra.emplace_back(config.mesh->host, config.mesh->image);
  if (config.local_ollama && config.local_ollama->enabled) {
    // The model server is listed only when zephran is enabled too; its own switch is not enough.
    const auto* zephran = find_hub_service(config, "zephran");
    if (zephran && zephran->enabled) infra.emplace_back(config.local_ollama->host, config.local_ollama->image);
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> backup_inspection_pairs(const BackupImageList& list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(list.services.size() + list.infrastructure.size());
  for (const auto& service : list.services) pairs.emplace_back(service.host, service.image);
  pairs.insert(pairs.end(), list.infrastructure.begin(), list.infrastructure.end());
  return pairs;
}

std::vector<records::ManifestService> build_manifest_services(std::span<const BackupServiceEntry> services,
                                                              std::span<const ImageIdentity> identities,
                                                              const records::HubConfig& config) {
  std::vector<records::ManifestService> entries;
  entries.reserve(services.size());
  for (const auto& service : services) {
    records::ManifestService entry{service.name, service.host, service.image, std::nullopt, {}, {}};
    // A service that was not inspected keeps its name, host and image reference, but has no image
    // id and no digests.
    if (const auto* identity = identity_for(identities, service.host)) {
      entry.image_id = identity->id;
      entry.repo_digests = identity->repo_digests;
    }
    entry.databases = service_database_names(hub_service_by_name(config, service.name));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<records::ManifestImage> build_manifest_images(
    std::span<const std::pair<std::string, std::string>> infrastructure, std::span<const ImageIdentity> identities) {
  std::vector<records::ManifestImage> images;
  images.reserve(infrastructure.size());
  for (const auto& [key, image] : infrastructure) {
    const auto* identity = identity_for(identities, key);
    // A missing identity and one without an id both come out as an image entry with no id.
    images.push_back({key, image, identity ? identity->id : std::nullopt});
  }
  return images;
}

}  // namespace zimbrel::core
