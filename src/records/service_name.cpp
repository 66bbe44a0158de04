#include "records/service_name.hpp"

#include <mutex>
#include <set>
#include <string>

namespace zimbrel::records {

constexpr std::array<std::string_view, 12> kCatalogueSlugs = {
    "tarrow", "pimsel", "wendle", "cobbard", "gryne", "voskel",
    "zephran", "lumbry", "coffrel", "postrel", "pagerly", "wayfell",
};

namespace {

// Names met outside the catalogue. std::set never moves its nodes, so a stored text stays where it is.
struct InternedNames {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

InternedNames& interned_service_names() {
  // Deliberately leaked: holders may use their names during process exit.
  static auto* table = new InternedNames;
  return *table;
}

}  // namespace

ServiceName intern_service_name(std::string_view name) {
  for (std::string_view slug : kCatalogueSlugs) {
    if (slug == name) return ServiceName(slug);
  }
  InternedNames& table = interned_service_names();
  std::lock_guard lock(table.mutex);
  auto found = table.names.find(name);
  if (found == table.names.end()) found = table.names.emplace(name).first;
  return ServiceName(std::string_view(*found));
}

}  // namespace zimbrel::records
