/*
 * Maps the lock and its nested records from JSON and to it. Reading is driven by constant tables
 * that pair each key with a member; read_lock_json starts from the lock's table, and
 * json_record_spec gives the nested ones by type. Writing is done by separate functions that build
 * ordered objects from the inside out, ending in lock_text. The two sides share no table, so a new
 * member needs both a table line and a line in its writer.
 */
#include "records/lock_json.hpp"

#include <array>

#include "records/json_output.hpp"

namespace zimbrel::records {

namespace {

// `digest` is marked Need::optional, and write_pin_json writes its absence as null; `description`
// in described_fields is treated the same way.
constexpr std::array pin_fields{
    json_field<&Pin::image>("image"),
    json_field<&Pin::digest>("digest", Need::optional),
};

// The members marked Need::defaulted here are those write_entry_json leaves out when they are
// absent.
constexpr std::array entry_fields{
    json_field<&Entry::at>("at"),
    json_field<&Entry::reason>("reason"),
    json_field<&Entry::services>("services"),
    json_field<&Entry::files>("files", Need::defaulted),
    json_field<&Entry::backup>("backup", Need::defaulted),
};

constexpr std::array frozen_fields{json_field<&Frozen::at>("at")};

constexpr std::array described_fields{
    json_field<&Described::image>("image"),
    json_field<&Described::description>("description", Need::optional),
};

constexpr std::array rendering_fields{
    json_field<&Rendering::from>("from"),
    json_field<&Rendering::config>("config"),
    json_field<&Rendering::hosts>("hosts", Need::defaulted),
    json_field<&Rendering::apart>("apart", Need::defaulted),
};

// `history` is marked defaulted although write_lock_json writes it even when it is empty.
constexpr std::array lock_fields{
    json_field<&Lock::version>("version"),
    json_field<&Lock::layout>("layout", Need::defaulted),
    json_field<&Lock::generated_by>("generated_by", Need::defaulted),
    json_field<&Lock::files>("files", Need::defaulted),
    json_field<&Lock::pins>("pins", Need::defaulted),
    json_field<&Lock::frozen>("frozen", Need::defaulted),
    json_field<&Lock::recatalogue>("recatalogue", Need::defaulted),
    json_field<&Lock::awaiting_key>("awaiting_key", Need::defaulted),
    json_field<&Lock::described>("described", Need::defaulted),
    json_field<&Lock::rendered>("rendered", Need::defaulted),
    json_field<&Lock::prepared>("prepared", Need::defaulted),
    json_field<&Lock::checkouts>("checkouts", Need::defaulted),
    json_field<&Lock::unfinished>("unfinished", Need::defaulted),
    json_field<&Lock::history>("history", Need::defaulted),
};

// These specs live as long as the program, so the references json_record_spec returns never
// dangle.
constexpr RecordSpec<Pin> pin_spec{"Pin", pin_fields};
constexpr RecordSpec<Entry> entry_spec{"Entry", entry_fields};
constexpr RecordSpec<Frozen> frozen_spec{"Frozen", frozen_fields};
constexpr RecordSpec<Described> described_spec{"Described", described_fields};
constexpr RecordSpec<Rendering> rendering_spec{"Rendering", rendering_fields};
constexpr RecordSpec<Lock> lock_spec{"Lock", lock_fields};

using Json = nlohmann::ordered_json;

// Turns a map into an object, with `write` converting each value. std::map iterates in byte order
// of its keys and ordered_json keeps insertion order, so the object comes out sorted. An empty map
// gives {} rather than null.
template <class T, class Write>
Json map_json(const std::map<std::string, T>& map, Write write) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = write(value);
  return out;
}

}  // namespace

// The argument carries no data and only selects the overload by record type. Lock has no overload
// here: read_lock_json passes lock_spec itself.
const RecordSpec<Pin>& json_record_spec(std::type_identity<Pin>) { return pin_spec; }
const RecordSpec<Entry>& json_record_spec(std::type_identity<Entry>) { return entry_spec; }
const RecordSpec<Frozen>& json_record_spec(std::type_identity<Frozen>) { return frozen_spec; }
const RecordSpec<Described>& json_record_spec(std::type_identity<Described>) { return described_spec; }
const RecordSpec<Rendering>& json_record_spec(std::type_identity<Rendering>) { return rendering_spec; }

bool read_lock_json(JsonReader& reader, Lock& out) { return read_json_record(reader, out, lock_spec); }

Json write_pin_json(const Pin& pin) {
  Json out = Json::object();
  out["image"] = pin.image;
  // Both branches are wrapped in Json because the conditional needs one common type. The key stays
  // in the object even without a digest.
  out["digest"] = pin.digest ? Json(*pin.digest) : Json(nullptr);
  return out;
}

Json write_pin_map_json(const std::map<std::string, Pin>& pins) { return map_json(pins, write_pin_json); }

Json write_entry_json(const Entry& entry) {
  Json out = Json::object();
  out["at"] = entry.at;
  out["reason"] = entry.reason;
  out["services"] = write_pin_map_json(entry.services);
  // The test is for presence, not content: an optional holding an empty string is still written,
  // as "".
  if (entry.files) out["files"] = *entry.files;
  if (entry.backup) out["backup"] = *entry.backup;
  return out;
}

Json write_frozen_json(const Frozen& frozen) {
  Json out = Json::object();
  out["at"] = frozen.at;
  return out;
}

Json write_frozen_map_json(const std::map<std::string, Frozen>& frozen) { return map_json(frozen, write_frozen_json); }

Json write_described_json(const Described& described) {
  Json out = Json::object();
  out["image"] = described.image;
  out["description"] = described.description ? write_description_json(*described.description) : Json(nullptr);
  return out;
}

Json write_rendering_json(const Rendering& rendering) {
  Json out = Json::object();
  out["from"] = rendering.from;
  out["config"] = rendering.config;
  if (rendering.hosts) out["hosts"] = *rendering.hosts;
  if (rendering.apart) out["apart"] = *rendering.apart;
  return out;
}

// Keys come out in the order they are assigned here, so moving a line changes the file's text. A
// default-constructed Lock gives just {"version": 0, "history": []}.
Json write_lock_json(const Lock& lock) {
  Json out = Json::object();
  out["version"] = lock.version;
  if (lock.layout) out["layout"] = *lock.layout;
  if (lock.generated_by) out["generated_by"] = *lock.generated_by;
  // One generic lambda serves the string maps `files` and `prepared` and the bool map
  // `recatalogue`.
  const auto plain = [](const auto& value) { return Json(value); };
  if (!lock.files.empty()) out["files"] = map_json(lock.files, plain);
  if (!lock.pins.empty()) out["pins"] = write_pin_map_json(lock.pins);
  if (!lock.frozen.empty()) out["frozen"] = write_frozen_map_json(lock.frozen);
  // Only an empty map is left out; an entry whose value is false is still written.
  if (!lock.recatalogue.empty()) out["recatalogue"] = map_json(lock.recatalogue, plain);
  // A vector converts straight to an array in its own order, which is kept as it stands and not
  // sorted.
  if (!lock.awaiting_key.empty()) out["awaiting_key"] = lock.awaiting_key;
  if (!lock.described.empty()) out["described"] = map_json(lock.described, write_described_json);
  if (!lock.rendered.empty()) out["rendered"] = map_json(lock.rendered, write_rendering_json);
  if (!lock.prepared.empty()) out["prepared"] = map_json(lock.prepared, plain);
  if (!lock.checkouts.empty()) {
    Json checkouts = Json::array();
    for (const auto& name : lock.checkouts) checkouts.push_back(name);
    out["checkouts"] = std::move(checkouts);
  }
  if (!lock.unfinished.empty()) out["unfinished"] = lock.unfinished;
  Json history = Json::array();
  // Entries keep the vector's order, and the array is built outside any emptiness test, so no
  // entries give [].
  for (const auto& entry : lock.history) history.push_back(write_entry_json(entry));
  out["history"] = std::move(history);
  return out;
}

std::string lock_text(const Lock& lock) {
  std::string text = render_pretty_json(write_lock_json(lock));
  text.push_back('\n');
  return text;
}

}  // namespace zimbrel::records
