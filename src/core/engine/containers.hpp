#pragma once

// A deployment's containers as the engine's inspection reports them, their counts and the JSON
// documents that carry them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zimbrel::core {

struct ContainerRecord {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> image;
  std::optional<std::string> image_id;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> status;
  std::optional<std::string> state;
  std::optional<std::string> service;
  friend bool operator==(const ContainerRecord&, const ContainerRecord&) = default;
};

enum class RunState { running, partial, stopped, none };

// "running", "partial", "stopped" or "none".
std::string_view run_state_text(RunState state);

struct ContainerCounts {
  RunState state = RunState::none;
  std::uint64_t running = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ContainerCounts&, const ContainerCounts&) = default;
};

// Whether a container belongs to a storage initialisation ("minio_init" or a service ending in "_init").
bool is_init_container(const ContainerRecord& container);

// Whether compose made the container for one run of a service's command (`compose run`, a job),
// not as the service itself.
bool is_one_off_container(const ContainerRecord& container);

// The containers that count for the run state: all but init containers and one-off runs, in input
// order.
std::vector<const ContainerRecord*> counted_containers(std::span<const ContainerRecord> containers);

// Counts the containers other than init containers, and how many of them run.
ContainerCounts tally_running_containers(std::span<const ContainerRecord> containers);

// Every member present, absent ones as null, keys in ascending order.
nlohmann::ordered_json serialize_container_record(const ContainerRecord& record);
nlohmann::ordered_json serialize_container_counts(const ContainerCounts& counts);
nlohmann::ordered_json serialize_container_records(std::span<const ContainerRecord> records);

// The `ps --json` document: the containers in the engine's order and their counts.
nlohmann::ordered_json ps_json_document(std::span<const ContainerRecord> containers);

}  // namespace zimbrel::core
