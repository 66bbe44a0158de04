/*
 * Puts a cache between the steps of a command and the engine. A getter answers from a stored
 * value, or asks the engine and stores what it got if that worked; the know_ methods fill the
 * store from an answer the caller already has, and the _changed methods empty it. Service builds
 * and running services are not stored but derived from containers() at each call. The mutex guards
 * the container and volume state, while image questions go to images_ without taking it.
 */
#include "core/engine/engine_facts.hpp"

#include <algorithm>

#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

ContainerListing EngineFacts::containers() {
  // Held while the engine is asked, so that a second thread waits for the first one's listing
  // instead of starting its own.
  const std::lock_guard hold(mutex_);
  if (containers_) return *containers_;
  auto listed = listed_ ? inspect_listed_containers(*listed_) : list_deployment_containers(folder_);
  // The rows serve one attempt: if inspecting them failed, the next call makes a fresh listing
  // rather than trying the same ids again.
  listed_.reset();
  if (listed) containers_ = *listed;
  return listed;
}

std::optional<std::map<std::string, std::string>> EngineFacts::service_builds() {
  auto listed = containers();
  if (!listed) return std::nullopt;
  std::map<std::string, std::string> builds;
  for (const ContainerRecord& container : *listed) {
    if (is_one_off_container(container) || !container.service || !container.image_id || container.image_id->empty())
      continue;
    builds.insert_or_assign(*container.service, *container.image_id);
  }
  return builds;
}

std::optional<std::vector<std::string>> EngineFacts::running_services() {
  auto listed = containers();
  if (!listed) return std::nullopt;
  std::vector<std::string> running;
  for (const ContainerRecord& container : *listed) {
    if (is_one_off_container(container) || !container.service || container.state != "running") continue;
    if (std::find(running.begin(), running.end(), *container.service) == running.end())
      running.push_back(*container.service);
  }
  return running;
}

std::vector<ImageIdentity> EngineFacts::images(std::span<const std::pair<std::string, std::string>> pairs) {
  return images_.inspect(pairs);
}

void EngineFacts::ask_images(std::span<const std::string> references) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& reference : references) pairs.emplace_back(reference, reference);
  (void)images_.inspect(pairs);
}

std::optional<nlohmann::json> EngineFacts::image_document(const std::string& reference) {
  return images_.document(reference);
}

void EngineFacts::know_listing(std::vector<PsRow> rows) {
  const std::lock_guard hold(mutex_);
  // containers() looks at containers_ first, so an old value left here would hide the new rows.
  containers_.reset();
  listed_ = std::move(rows);
}

void EngineFacts::know_containers(std::vector<ContainerRecord> containers) {
  const std::lock_guard hold(mutex_);
  containers_ = std::move(containers);
  listed_.reset();
}

std::optional<nlohmann::json> EngineFacts::container_document(const std::string& id) {
  {
    // Released before the child runs, so a slow inspection does not block other questions. Two
    // threads may then both inspect the same id; the later answer replaces the earlier one.
    const std::lock_guard hold(mutex_);
    if (auto known = container_documents_.find(id); known != container_documents_.end()) return known->second;
  }
  auto output = run_with_deadline(engine_in_folder(folder_, {"container", "inspect", id}), inspect_deadline());
  if (!output || !output->status.success()) return std::nullopt;
  nlohmann::json documents = nlohmann::json::parse(output->out, nullptr, false);
  // One id must give an array of exactly one object; anything else, unparsable output included,
  // counts as no answer and is not stored.
  if (!documents.is_array() || documents.size() != 1 || !documents.front().is_object()) return std::nullopt;
  const std::lock_guard hold(mutex_);
  return container_documents_.insert_or_assign(id, std::move(documents.front())).first->second;
}

void EngineFacts::know_volumes(std::vector<std::string> names) {
  const std::lock_guard hold(mutex_);
  volumes_ = std::move(names);
}

std::optional<bool> EngineFacts::volume_listed(const std::string& name) {
  const std::lock_guard hold(mutex_);
  if (!volumes_) return std::nullopt;
  return std::find(volumes_->begin(), volumes_->end(), name) != volumes_->end();
}

void EngineFacts::containers_changed() {
  const std::lock_guard hold(mutex_);
  containers_.reset();
  listed_.reset();
  container_documents_.clear();
  volumes_.reset();
}

void EngineFacts::images_changed() { images_.forget(); }

}  // namespace zimbrel::core
