#pragma once

// The rows of `hub services list` and their JSON document.

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace zimbrel::records {

struct ServiceListRow {
  std::string title;
  std::string name;
  std::string state;  // "running", "kept" or "off"
  bool experimental = false;
  bool operator==(const ServiceListRow&) const = default;
};

// `id` (the name), `name` (the title), `state`, `experimental`.
nlohmann::ordered_json write_service_list_row_json(const ServiceListRow& row);
nlohmann::ordered_json write_service_list_json(std::span<const ServiceListRow> rows);

}  // namespace zimbrel::records
