#pragma once

// A saved generation's record (generation.json): the four lock fields a generation brings back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/json_reader.hpp"
#include "records/json_record.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::records {

struct Record {
  std::optional<std::uint32_t> layout;
  std::optional<std::string> generated_by;
  std::map<std::string, std::string> files;
  std::map<std::string, Pin> pins;
  friend bool operator==(const Record&, const Record&) = default;
};

[[nodiscard]] bool read_generation_record_json(JsonReader& reader, Record& out);

// All four keys in declared order, `layout` and `generated_by` as null when none.
nlohmann::ordered_json write_generation_record_json(const Record& record);

}  // namespace zimbrel::records
