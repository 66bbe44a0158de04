#pragma once

// What one command has learned from the engine about a deployment folder: the listing of its
// containers, their inspections, the names of the engine's volumes and the inspection of images.
// Each is asked once and answered from then on to every step the command hands this to; the
// command forgets an answer when it changed what the answer describes (it started, recreated or
// removed containers, which makes volumes too; it pulled, built or removed an image), and the next
// step asks again. One per command, never kept between commands; safe to share between threads.

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/containers.hpp"
#include "core/engine/docker.hpp"

namespace zimbrel::core {

using ContainerListing = std::expected<std::vector<ContainerRecord>, std::string>;

class EngineFacts {
 public:
  explicit EngineFacts(std::filesystem::path folder) : folder_(std::move(folder)) {}
  EngineFacts(const EngineFacts&) = delete;
  EngineFacts& operator=(const EngineFacts&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The folder's containers as list_deployment_containers answers; a listing that failed is not
  // kept, so that the next question asks again.
  ContainerListing containers();
  // (service, image id) of each container of a service that is no one-off run, the last listed
  // of a service winning; nothing when the listing failed.
  std::optional<std::map<std::string, std::string>> service_builds();
  // The services with a container that runs (one-off runs left out); nothing when the listing failed.
  std::optional<std::vector<std::string>> running_services();

  // What ImageInspections answers, the images not asked before asked in one run.
  std::vector<ImageIdentity> images(std::span<const std::pair<std::string, std::string>> pairs);
  // Asks about every reference not asked before, all in one run, so that later questions are answered.
  void ask_images(std::span<const std::string> references);
  // An image's inspection document; nothing when the engine lacks it or could not be asked.
  std::optional<nlohmann::json> image_document(const std::string& reference);

  // The folder's containers as a listing just found them (the ids and statuses that
  // list_deployment_containers would list): containers() then inspects them without listing again.
  void know_listing(std::vector<PsRow> rows);
  // The folder's containers as a listing just described them: containers() answers them.
  void know_containers(std::vector<ContainerRecord> containers);

  // A container's inspection document, asked once; nothing when the engine lacks it or could not
  // be asked (which is asked again).
  std::optional<nlohmann::json> container_document(const std::string& id);

  // The names of every volume the engine holds, as a listing of them all just named them.
  void know_volumes(std::vector<std::string> names);
  // Whether the engine holds the volume; nothing when no listing of them all is known.
  std::optional<bool> volume_listed(const std::string& name);

  // Forgets the containers, their inspections and the volumes.
  void containers_changed();
  void images_changed();

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::optional<std::vector<ContainerRecord>> containers_;
  std::optional<std::vector<PsRow>> listed_;
  std::map<std::string, nlohmann::json> container_documents_;
  std::optional<std::vector<std::string>> volumes_;
  ImageInspections images_;
};

}  // namespace zimbrel::core
