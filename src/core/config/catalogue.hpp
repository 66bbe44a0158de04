#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/service_name.hpp"

namespace zimbrel::core {

using records::ServiceName;
using records::intern_service_name;

// One static row of the built-in service catalogue. Every text lives for the whole process.
struct CatalogueRecord {
  std::string_view slug;
  std::string_view title;
  std::string_view summary;
  std::string_view description;
  std::string_view default_image;
  bool in_default_template;
  bool experimental;
};

// An owned copy of a catalogue row, without its default image.
struct CatalogueEntry {
  std::string name;
  std::string title;
  std::string summary;
  std::string description;  // runs of white space collapsed to one space
  bool in_default_template = false;
  bool offered = false;  // set on every entry copied from the catalogue
  bool experimental = false;

  bool operator==(const CatalogueEntry&) const = default;
};

// The names under which a hub runs something beside its services.
inline constexpr std::array<std::string_view, 12> kInfrastructureNames = {
    "db", "vaultry", "redis", "minio", "rustfs", "rustfs_init",
    "gateway", "livekit", "ollama", "tailscale", "reporter", "ostel",
};

// The twelve rows, in catalogue order.
std::span<const CatalogueRecord> catalogue_rows();

// The row whose slug is exactly `name`, if any.
const CatalogueRecord* catalogue_entry(std::string_view name);

// The row's default image, or nothing for a name outside the catalogue.
std::optional<std::string_view> catalogue_default_image(std::string_view name);

// Owned entries of the given rows, in the same order.
std::vector<CatalogueEntry> catalogue_entries(std::span<const CatalogueRecord> rows);
std::vector<CatalogueEntry> catalogue_entries();

std::vector<CatalogueEntry> service_catalogue();

// Whether `text` is a plain name: a-z first, then a-z, 0-9 or '_'.
bool is_valid_service_name(std::string_view text);

// Why a text cannot name a service; `text` is the trimmed input.
struct ServiceNameError {
  enum class Kind { Shape, Reserved };
  Kind kind;
  std::string text;

  std::string message() const;
  std::string debug() const;  // Shape("text")
  bool operator==(const ServiceNameError&) const = default;
};

// Trims Unicode white space, checks the shape and the infrastructure names, and interns the name.
std::expected<ServiceName, ServiceNameError> parse_service_name(std::string_view text);

}  // namespace zimbrel::core
