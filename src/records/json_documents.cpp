/*
 * Turns a whole JSON text into a record or a plain value by handing the matching reader to
 * parse_json_document, or to read_json_value_document for a plain value, and gives back either the
 * finished result or the ReadingError.
 */
#include "records/json_documents.hpp"

namespace zimbrel::records {

std::expected<nlohmann::json, ReadingError> parse_json_value(std::string_view text) {
  nlohmann::json out;
  ReadingError error;
  // On failure out may hold the part read so far; it is dropped here, so the caller sees the error
  // alone.
  if (!read_json_value_document(text, out, error)) return std::unexpected(std::move(error));
  return out;
}

std::expected<RegistryFile, ReadingError> parse_registry_file(std::string_view text) {
  return parse_json_document<RegistryFile>(text, read_registry_file_json);
}

std::expected<HubCredentials, ReadingError> parse_hub_credentials(std::string_view text) {
  return parse_json_document<HubCredentials>(text, read_hub_credentials_json);
}

std::expected<ReporterState, ReadingError> parse_reporter_state(std::string_view text) {
  return parse_json_document<ReporterState>(text, read_reporter_state_json);
}

std::expected<Lock, ReadingError> parse_hub_lock(std::string_view text) {
  return parse_json_document<Lock>(text, read_lock_json);
}

std::expected<Record, ReadingError> parse_generation_record(std::string_view text) {
  return parse_json_document<Record>(text, read_generation_record_json);
}

std::expected<BackupManifest, ReadingError> parse_backup_manifest(std::string_view text) {
  return parse_json_document<BackupManifest>(text, read_backup_manifest_json);
}

}  // namespace zimbrel::records
