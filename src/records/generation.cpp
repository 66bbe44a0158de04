/*
 * Converts a generation Record from and to JSON, with a field table driving the read and a
 * hand-written writer giving the keys in the same order. A field added to one has to be added to
 * the other.
 */
#include "records/generation.hpp"

#include <array>

namespace zimbrel::records {

namespace {

constexpr std::array record_fields{
    json_field<&Record::layout>("layout", Need::optional),
    json_field<&Record::generated_by>("generated_by", Need::optional),
    json_field<&Record::files>("files", Need::defaulted),
    json_field<&Record::pins>("pins", Need::defaulted),
};

constexpr RecordSpec<Record> record_spec{"Record", record_fields};

}  // namespace

bool read_generation_record_json(JsonReader& reader, Record& out) { return read_json_record(reader, out, record_spec); }

nlohmann::ordered_json write_generation_record_json(const Record& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["layout"] = record.layout ? nlohmann::ordered_json(*record.layout) : nlohmann::ordered_json(nullptr);
  out["generated_by"] = record.generated_by ? nlohmann::ordered_json(*record.generated_by) : nlohmann::ordered_json(nullptr);
  // Starting from an object makes an empty file map come out as {} and not as null.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, hash] : record.files) files[name] = hash;
  out["files"] = std::move(files);
  out["pins"] = write_pin_map_json(record.pins);
  return out;
}

}  // namespace zimbrel::records
