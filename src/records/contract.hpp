#pragma once

// A service image's contract (`Description`) and its records, as an image prints it and as the
// lock keeps it: readers by the record rules of the JSON reader, and writers for the lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/hub_config.hpp"
#include "records/json_reader.hpp"
#include "records/json_record.hpp"
#include "records/yaml.hpp"

namespace zimbrel::records {

std::vector<std::string> default_needed_databases();
std::vector<std::string> default_signal_kinds();
std::string default_workspace_path();
std::string default_descriptor_type();

struct Scope {
  std::string key;
  std::string description;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct Needs {
  std::vector<std::string> databases = default_needed_databases();
  bool redis = true;
  std::vector<std::string> storage;
  std::vector<Scope> scopes;
  std::vector<Scope> roles;
  bool instance_key = false;
  bool admin = true;
  std::vector<std::string> peers;
  std::vector<std::string> secrets;
  friend bool operator==(const Needs&, const Needs&) = default;
};

Needs default_needs();

struct Offers {
  std::string health;
  std::map<std::string, std::string> endpoints;
  friend bool operator==(const Offers&, const Offers&) = default;
};

struct Job {
  std::vector<std::string> command;
  std::string summary;
  std::vector<std::string> includes;
  friend bool operator==(const Job&, const Job&) = default;
};

struct Sidecar {
  std::string name;
  std::string image;
  std::string summary;
  bool optional = false;
  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

struct Descriptor {
  std::string key;
  std::string type = default_descriptor_type();
  std::optional<std::string> description;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct Structure {
  std::string identifier;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::vector<Descriptor> descriptors;
  friend bool operator==(const Structure&, const Structure&) = default;
};

struct Signal {
  std::string identifier;
  std::vector<std::string> kinds = default_signal_kinds();
  std::vector<std::string> descriptors;
  std::optional<std::string> description;
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct Hosts {
  std::vector<Structure> structures;
  std::vector<Signal> signals;
  friend bool operator==(const Hosts&, const Hosts&) = default;
};

// `Source` (repository, revision, path) is the record of hub_config.hpp, shared with the profile.

struct Description {
  std::uint32_t contract = 0;
  std::string name;
  std::string summary;
  std::string identifier;
  std::vector<std::string> render;
  std::vector<std::string> serve;
  std::vector<std::string> debug;
  std::map<std::string, Job> jobs;
  std::optional<std::string> prepare;
  std::vector<Sidecar> sidecars;
  Needs needs;
  Offers offers;
  std::map<std::string, std::string> requirements;  // key `requires`
  std::optional<std::string> upgrade_from;
  Hosts hosts;
  std::optional<Source> source;
  friend bool operator==(const Description&, const Description&) = default;
};

const RecordSpec<Scope>& json_record_spec(std::type_identity<Scope>);
const RecordSpec<Needs>& json_record_spec(std::type_identity<Needs>);
const RecordSpec<Offers>& json_record_spec(std::type_identity<Offers>);
const RecordSpec<Job>& json_record_spec(std::type_identity<Job>);
const RecordSpec<Sidecar>& json_record_spec(std::type_identity<Sidecar>);
const RecordSpec<Source>& json_record_spec(std::type_identity<Source>);
const RecordSpec<Descriptor>& json_record_spec(std::type_identity<Descriptor>);
const RecordSpec<Structure>& json_record_spec(std::type_identity<Structure>);
const RecordSpec<Signal>& json_record_spec(std::type_identity<Signal>);
const RecordSpec<Hosts>& json_record_spec(std::type_identity<Hosts>);
const RecordSpec<Description>& json_record_spec(std::type_identity<Description>);

// Reads a contract at a value; fails with the first reading error, left in the reader. The nested
// records read through JsonCodec with the tables above.
[[nodiscard]] bool read_description_json(JsonReader& reader, Description& out);

// What an image printed when run with no command: one document, white space around it only.
std::expected<Description, ReadingError> parse_image_description(std::string_view output);

// Writers: every key of the record in declared order, except the optional texts of `Structure`,
// `Signal` and `Descriptor`, which are left out when none; other absent values are null.
nlohmann::ordered_json write_description_json(const Description& description);
nlohmann::ordered_json write_needs_json(const Needs& needs);
nlohmann::ordered_json write_scope_json(const Scope& scope);
nlohmann::ordered_json write_offers_json(const Offers& offers);
nlohmann::ordered_json write_source_json(const Source& source);
nlohmann::ordered_json write_job_json(const Job& job);
nlohmann::ordered_json write_sidecar_json(const Sidecar& sidecar);
nlohmann::ordered_json write_hosts_json(const Hosts& hosts);
nlohmann::ordered_json write_structure_json(const Structure& structure);
nlohmann::ordered_json write_signal_json(const Signal& signal);
nlohmann::ordered_json write_descriptor_json(const Descriptor& descriptor);

// The YAML form of `Source` (`write_source_yaml`) is written with the profile, in hub_config.hpp.

}  // namespace zimbrel::records
