#pragma once

// The lock file (hub_lock.json) and its records: readers by the record rules of the JSON reader,
// and the writers of the lock's pretty form.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/contract.hpp"
#include "records/json_reader.hpp"
#include "records/json_record.hpp"

namespace zimbrel::records {

// An image pinned by its registry digest.
struct Pin {
  std::string image;
  std::optional<std::string> digest;
  friend bool operator==(const Pin&, const Pin&) = default;
};

// One history entry.
struct Entry {
  std::uint64_t at = 0;  // Unix seconds
  std::string reason;
  std::map<std::string, Pin> services;
  std::optional<std::string> files;   // the saved generation recorded with the entry
  std::optional<std::string> backup;  // the backup taken before the change
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Frozen {
  std::uint64_t at = 0;  // Unix seconds
  friend bool operator==(const Frozen&, const Frozen&) = default;
};

// A contract kept so that an unchanged image need not be run again.
struct Described {
  std::string image;
  std::optional<Description> description;
  friend bool operator==(const Described&, const Described&) = default;
};

// What a service's settings were rendered from.
struct Rendering {
  std::string from;
  std::string config;
  std::optional<std::string> hosts;
  std::optional<std::string> apart;
  friend bool operator==(const Rendering&, const Rendering&) = default;
};

struct Lock {
  std::uint32_t version = 0;
  std::optional<std::uint32_t> layout;
  std::optional<std::string> generated_by;
  std::map<std::string, std::string> files;
  std::map<std::string, Pin> pins;
  std::map<std::string, Frozen> frozen;
  std::map<std::string, bool> recatalogue;
  std::vector<std::string> awaiting_key;
  std::map<std::string, Described> described;
  std::map<std::string, Rendering> rendered;
  std::map<std::string, std::string> prepared;
  std::set<std::string> checkouts;
  std::vector<std::uint32_t> unfinished;
  std::vector<Entry> history;
  friend bool operator==(const Lock&, const Lock&) = default;
};

const RecordSpec<Pin>& json_record_spec(std::type_identity<Pin>);
const RecordSpec<Entry>& json_record_spec(std::type_identity<Entry>);
const RecordSpec<Frozen>& json_record_spec(std::type_identity<Frozen>);
const RecordSpec<Described>& json_record_spec(std::type_identity<Described>);
const RecordSpec<Rendering>& json_record_spec(std::type_identity<Rendering>);

// Reads the lock at a value; its nested records read through JsonCodec with the tables above.
[[nodiscard]] bool read_lock_json(JsonReader& reader, Lock& out);

// Record writers: `Pin` and `Described` write an absent value as null, `Entry` and `Rendering`
// leave its key out.
nlohmann::ordered_json write_pin_json(const Pin& pin);
nlohmann::ordered_json write_entry_json(const Entry& entry);
nlohmann::ordered_json write_frozen_json(const Frozen& frozen);
nlohmann::ordered_json write_described_json(const Described& described);
nlohmann::ordered_json write_rendering_json(const Rendering& rendering);
nlohmann::ordered_json write_pin_map_json(const std::map<std::string, Pin>& pins);
// The `freeze --json` document: service name to `Frozen`, in byte order of the names.
nlohmann::ordered_json write_frozen_map_json(const std::map<std::string, Frozen>& frozen);

// The whole lock: `version` and `history` always; `layout` and `generated_by` only when present;
// the maps, lists and the set only when not empty (`checkouts` as a sorted array).
nlohmann::ordered_json write_lock_json(const Lock& lock);
// The text of hub_lock.json: the pretty form and one line feed.
std::string lock_text(const Lock& lock);

}  // namespace zimbrel::records
