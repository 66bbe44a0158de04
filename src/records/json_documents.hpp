#pragma once

// The entry points that turn a whole JSON text into a record or a value: the record's reader on
// the top-level value, then only white space may follow.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/backup_manifest.hpp"
#include "records/generation.hpp"
#include "records/hub_credentials.hpp"
#include "records/json_reader.hpp"
#include "records/lock_json.hpp"
#include "records/registry_file.hpp"
#include "records/reporter_state.hpp"

namespace zimbrel::records {

template <class T, class Read>
std::expected<T, ReadingError> parse_json_document(std::string_view text, Read&& read) {
  T out{};
  ReadingError error;
  if (!read_json_document(text, out, error, read)) return std::unexpected(std::move(error));
  return out;
}

// Any JSON value; objects hold their keys in byte order, a repeated key keeping its later value.
std::expected<nlohmann::json, ReadingError> parse_json_value(std::string_view text);
std::expected<RegistryFile, ReadingError> parse_registry_file(std::string_view text);
std::expected<HubCredentials, ReadingError> parse_hub_credentials(std::string_view text);
std::expected<ReporterState, ReadingError> parse_reporter_state(std::string_view text);
std::expected<Lock, ReadingError> parse_hub_lock(std::string_view text);
std::expected<Record, ReadingError> parse_generation_record(std::string_view text);
std::expected<BackupManifest, ReadingError> parse_backup_manifest(std::string_view text);

}  // namespace zimbrel::records
