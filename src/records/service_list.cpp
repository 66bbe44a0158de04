/*
 * Turns service rows into a JSON array of objects, one for each row, in the order given.
 */
#include "records/service_list.hpp"

namespace zimbrel::records {

nlohmann::ordered_json write_service_list_row_json(const ServiceListRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.name;
  out["name"] = row.title;
  out["state"] = row.state;
  out["experimental"] = row.experimental;
  return out;
}

nlohmann::ordered_json write_service_list_json(std::span<const ServiceListRow> rows) {
  // Made an array before the loop, so that no rows give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(write_service_list_row_json(row));
  return out;
}

}  // namespace zimbrel::records
