#pragma once

// What a backup records of the hub it was taken from: the images of its services and of its
// infrastructure, and the manifest's service and image entries built from their inspection.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/docker.hpp"
#include "records/backup_manifest.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

struct BackupServiceEntry {
  std::string host;
  records::ServiceName name;
  std::string image;
};

struct BackupImageList {
  std::vector<BackupServiceEntry> services;                       // deployable services, in name order
  std::vector<std::pair<std::string, std::string>> infrastructure;  // (key, image)
};

// The deployable services; then "db", the cache, the object storage and its init container, the
// gateway, the mesh sidecar when enabled, and the language-model server when it and zephran are on.
BackupImageList backup_image_list(const records::HubConfig& config);

// The (key, image) pairs to inspect: each service under its host, then the infrastructure.
std::vector<std::pair<std::string, std::string>> backup_inspection_pairs(const BackupImageList& list);

std::vector<records::ManifestService> build_manifest_services(std::span<const BackupServiceEntry> services,
                                                              std::span<const ImageIdentity> identities,
                                                              const records::HubConfig& config);
std::vector<records::ManifestImage> build_manifest_images(
    std::span<const std::pair<std::string, std::string>> infrastructure, std::span<const ImageIdentity> identities);

}  // namespace zimbrel::core
