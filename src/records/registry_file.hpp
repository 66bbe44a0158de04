#pragma once

// The per-user registry of deployments (deployments.json) and its records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

struct DeploymentRecord {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;  // "hub", "engine" or "coord"; any other text is kept as read
  std::string project;
  std::string created_at;
  std::optional<std::string> last_generated_at;
  std::optional<std::string> coord_server;
  std::optional<std::string> identifier;
  // A hub's row: the hub's id and its folder as the file system knows it. An earlier release reads
  // past them, and drops them when it writes the row again.
  std::optional<std::string> hub_id{};
  std::optional<std::uint64_t> device{};
  std::optional<std::uint64_t> inode{};

  friend bool operator==(const DeploymentRecord&, const DeploymentRecord&) = default;
};

struct RegistryFile {
  std::uint8_t version = 0;
  std::string device_id;
  std::vector<DeploymentRecord> deployments;

  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};

// Called with each deployment record as it is read. The record is reused for the next one: a taker
// that keeps it moves or copies it.
class DeploymentTaker {
 public:
  template <class F>
  explicit DeploymentTaker(F& take) noexcept
      : context_(&take), call_([](void* context, DeploymentRecord& record) { (*static_cast<F*>(context))(record); }) {}
  void operator()(DeploymentRecord& record) const { call_(context_, record); }

 private:
  void* context_;
  void (*call_)(void*, DeploymentRecord&);
};

// Reads a registry file's value, handing each deployment record to `take` as soon as it is read
// instead of keeping it; `out` gets the version and the device id, its deployments are left as
// they are. A record handed over may still be followed by an error further on.
[[nodiscard]] bool scan_registry_file_json(JsonReader& reader, RegistryFile& out, const DeploymentTaker& take);
// The same reading, keeping the records in out.deployments.
[[nodiscard]] bool read_registry_file_json(JsonReader& reader, RegistryFile& out);
[[nodiscard]] bool read_deployment_record_json(JsonReader& reader, DeploymentRecord& out);

// The record's value: keys in declared order, absent optional texts left out.
nlohmann::ordered_json write_deployment_record_json(const DeploymentRecord& record);

// The pretty form of a list of records (the `list --json` document) written straight into a text,
// record by record: the same bytes as the pretty rendering of an array of their
// write_deployment_record_json values, when the list stands at `indent` spaces. Each `add` appends to `out`, which its owner may empty between calls.
// The file's form (`whereabouts`) adds a hub's `hubId`, `device` and `inode` after those.
class DeploymentListText {
 public:
  explicit DeploymentListText(std::string& out, std::size_t indent = 0, bool whereabouts = false) noexcept
      : out_(out), indent_(indent), whereabouts_(whereabouts) {}
  void add(const DeploymentRecord& record);
  // Closes the list: "]" on its own line, or "[]" for a list without records.
  void finish();

 private:
  std::string& out_;
  std::size_t indent_;
  bool whereabouts_;
  bool empty_ = true;
};

// The registry file's document: `version`, `deviceId` and `deployments` in its pretty form, with a
// final line feed.
std::string registry_file_text(const RegistryFile& file);

}  // namespace zimbrel::records
