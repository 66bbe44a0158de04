/*
 * Classifies container records, counts them and turns them into JSON. Init containers and one-off
 * runs are filtered out first; the tally then derives one run state from what is left, and the
 * serializers write records and counts into a document. The functions hold no state. The objects
 * are ordered_json, which keeps insertion order, so the sequence of assignments is the sequence of
 * keys in the output.
 */
#include "core/engine/containers.hpp"

namespace zimbrel::core {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view run_state_text(RunState state) {
  switch (state) {
    case RunState::running:
      return "running";
    case RunState::partial:
      return "partial";
    case RunState::stopped:
      return "stopped";
    case RunState::none:
      return "none";
  }
  return "none";
}

// A record without a service name is not an init container.
bool is_init_container(const ContainerRecord& container) {
  if (!container.service) return false;
  const std::string_view service = *container.service;
  return service == "minio_init" || service.ends_with("_init");
}

bool is_one_off_container(const ContainerRecord& container) {
  if (!container.labels) return false;
  // The value is compared exactly: "True" marks a one-off run, while "False", "true" or a missing
  // label does not.
  const auto found = container.labels->find("com.docker.compose.oneoff");
  return found != container.labels->end() && found->second == "True";
}

// The pointers aim into the caller's records, which must outlive the result.
std::vector<const ContainerRecord*> counted_containers(std::span<const ContainerRecord> containers) {
  std::vector<const ContainerRecord*> out;
  for (const ContainerRecord& container : containers) {
    if (!is_init_container(container) && !is_one_off_container(container)) out.push_back(&container);
  }
  return out;
}

ContainerCounts tally_running_containers(std::span<const ContainerRecord> containers) {
  ContainerCounts counts;
  for (const ContainerRecord* c : counted_containers(containers)) {
    ++counts.total;
    if (c->state && *c->state == "running") ++counts.running;
  }
  // The empty case comes first, since 0 running of 0 would otherwise read as stopped. With 3
  // counted containers, 0 running gives stopped, 2 partial and 3 running.
  if (counts.total == 0)
    counts.state = RunState::none;
  else if (counts.running == 0)
    counts.state = RunState::stopped;
  else if (counts.running == counts.total)
    counts.state = RunState::running;
  else
    counts.state = RunState::partial;
  return counts;
}

nlohmann::ordered_json serialize_container_record(const ContainerRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = text_or_null(record.id);
  object["image"] = text_or_null(record.image);
  object["image_id"] = text_or_null(record.image_id);
  if (record.labels) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *record.labels) labels[key] = value;  // a std::map: ascending keys
    object["labels"] = std::move(labels);
  } else {
    object["labels"] = nullptr;
  }
  object["names"] = record.names ? nlohmann::ordered_json(*record.names) : nlohmann::ordered_json(nullptr);
  object["service"] = text_or_null(record.service);
  object["state"] = text_or_null(record.state);
  object["status"] = text_or_null(record.status);
  return object;
}

nlohmann::ordered_json serialize_container_counts(const ContainerCounts& counts) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["running"] = counts.running;
  object["state"] = std::string(run_state_text(counts.state));
  object["total"] = counts.total;
  return object;
}

nlohmann::ordered_json serialize_container_records(std::span<const ContainerRecord> records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : records) array.push_back(serialize_container_record(r));
  return array;
}

// All records are listed, while total leaves out init containers and one-off runs: 3 services plus
// a finished minio_init give four array entries and a total of 3.
nlohmann::ordered_json ps_json_document(std::span<const ContainerRecord> containers) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["containers"] = serialize_container_records(containers);
  document["run"] = serialize_container_counts(tally_running_containers(containers));
  return document;
}

}  // namespace zimbrel::core
