/*
 * Describes a backup's manifest to the shared record reader: a table of fields for each record,
 * codecs for the two members that are not plain JSON types, and hooks for keys kept outside the
 * tables. `read_backup_manifest_json` starts with the manifest's spec, and the nested records are
 * found through the `json_record_spec` overloads. The hooks and codecs come in pairs, one working
 * on the text as it is read and one on a parsed value, so a change to one usually needs the same
 * change in its partner.
 */
#include "records/backup_manifest.hpp"

#include <array>
#include <string_view>

namespace zimbrel::records {

namespace {

// The position of a text is the number of its `StorageKind`, and the code casts both ways:
// "docker-volumes" is 0 and `DockerVolumes`, "deployment-folder" is 1 and `DeploymentFolder`.
// Reordering either side alone would swap the meaning of existing manifests.
constexpr std::array<std::string_view, 2> kStorageTexts{"docker-volumes", "deployment-folder"};

// The match is exact, letter case included. "deployment-folder" matches at i = 1 and gives
// `DeploymentFolder`; a text that matches nothing leaves `out` as it was and fails with a message
// built from the known texts.
bool storage_from_text(JsonReader& reader, std::string_view text, StorageKind& out) {
  for (std::size_t i = 0; i < kStorageTexts.size(); ++i) {
    if (kStorageTexts[i] == text) {
      out = static_cast<StorageKind>(i);
      return true;
    }
  }
  return reader.fail_message(json_unknown_variant(text, kStorageTexts));
}

struct StorageKindCodec {
  static bool read(JsonReader& reader, StorageKind& out) { return deserialize_storage_kind(reader, out); }
  static bool read(const nlohmann::json& value, StorageKind& out, ReadingError& error) {
    std::size_t index = 0;
    if (!read_json_name(value, index, kStorageTexts, error)) return false;
    out = static_cast<StorageKind>(index);
    return true;
  }
};

// The name is interned only after the whole text has been read, so a failed read adds no name and
// leaves `out` alone.
struct ServiceNameCodec {
  static bool read(JsonReader& reader, ServiceName& out) {
    std::string text;
    if (!read_json_text(reader, text)) return false;
    out = intern_service_name(text);
    return true;
  }
  static bool read(const nlohmann::json& value, ServiceName& out, ReadingError& error) {
    std::string text;
    if (!read_json_text(value, text, error)) return false;
    out = intern_service_name(text);
    return true;
  }
};

// Rows here also shape the record's array form, so a new key that must not change that form
// belongs in the hooks below.
constexpr std::array hub_fields{
    json_field<&ManifestHub::identifier>("identifier", Need::optional),
    json_field<&ManifestHub::coord_server>("coord_server"),
    json_field<&ManifestHub::project>("project"),
    json_field<&ManifestHub::path>("path"),
};

// The hub's id came after the record's four fields, whose array form stays as it was: it is read
// from the object form alone, and only as a text.
bool keep_hub_id_text(JsonReader& reader, ManifestHub& out, std::string key) {
  // The hook has to consume the value of a key it does not want, or the reader would not stand at
  // the next member.
  if (key != "id") return reader.skip_value();
  nlohmann::json value;
  if (!reader.parse_value(value)) return false;
  // A value of another type is read and dropped without an error: `"id": 7` leaves `out.id` as it
  // was.
  if (value.is_string()) out.id = value.get<std::string>();
  return true;
}

bool keep_hub_id_value(const nlohmann::json& value, ManifestHub& out, const std::string& key, ReadingError&) {
  if (key == "id" && value.is_string()) out.id = value.get<std::string>();
  return true;
}

constexpr std::array service_fields{
    json_field<&ManifestService::id, ServiceNameCodec>("id"),
    json_field<&ManifestService::host>("host"),
    json_field<&ManifestService::image>("image"),
    json_field<&ManifestService::image_id>("image_id", Need::optional),
    json_field<&ManifestService::repo_digests>("repo_digests", Need::defaulted),
    json_field<&ManifestService::databases>("databases", Need::defaulted),
};

constexpr std::array image_fields{
    json_field<&ManifestImage::service>("service"),
    json_field<&ManifestImage::image>("image"),
    json_field<&ManifestImage::image_id>("image_id", Need::optional),
};

constexpr std::array postgres_fields{
    json_field<&ManifestPostgres::user>("user"),
    json_field<&ManifestPostgres::server_version>("server_version", Need::optional),
};

// `mesh_copied` is the only row here that may be missing; the other keys are required, even when
// their lists are empty.
constexpr std::array contents_fields{
    json_field<&BackupContents::dumped>("dumped"),
    json_field<&BackupContents::postgres_copied>("postgres_copied"),
    json_field<&BackupContents::minio_copied>("minio_copied"),
    json_field<&BackupContents::mesh_copied>("mesh_copied", Need::defaulted),
    json_field<&BackupContents::deployment_files>("deployment_files"),
    json_field<&BackupContents::warnings>("warnings"),
};

constexpr std::array restore_fields{
    json_field<&ManifestRestore::backup>("backup", Need::optional),
    json_field<&ManifestRestore::safety_copies>("safety_copies", Need::defaulted),
};

constexpr std::array manifest_fields{
    json_field<&BackupManifest::format>("format"),
    json_field<&BackupManifest::zimbrel_version>("zimbrel_version"),
    json_field<&BackupManifest::taken_at>("taken_at"),
    json_field<&BackupManifest::storage, StorageKindCodec>("storage"),
    json_field<&BackupManifest::hub>("hub"),
    json_field<&BackupManifest::services>("services"),
    json_field<&BackupManifest::infrastructure>("infrastructure"),
    json_field<&BackupManifest::postgres>("postgres"),
    json_field<&BackupManifest::contents>("contents"),
};

constexpr RecordSpec<ManifestHub> hub_spec{
    "ManifestHub", hub_fields, true, UnknownKeys::skip, keep_hub_id_text, keep_hub_id_value,
};
constexpr RecordSpec<ManifestService> service_spec{"ManifestService", service_fields};
constexpr RecordSpec<ManifestImage> image_spec{"ManifestImage", image_fields};
constexpr RecordSpec<ManifestPostgres> postgres_spec{"ManifestPostgres", postgres_fields};
constexpr RecordSpec<BackupContents> contents_spec{"BackupContents", contents_fields};
constexpr RecordSpec<ManifestRestore> restore_spec{"ManifestRestore", restore_fields};

// The one key a manifest may carry beyond its nine: an earlier release neither writes nor needs it,
// so it is no field of the record's table and leaves the array form and its errors as they were.
constexpr std::string_view kRestoreCutShortKey = "restore_cut_short";
const std::string kRestoreCutShortDuplicate = "duplicate field `restore_cut_short`";

bool keep_manifest_text(JsonReader& reader, BackupManifest& out, std::string key) {
  if (key != kRestoreCutShortKey) return reader.skip_value();
  // The field table does not know this key, so a repeat has to be caught here. An optional that is
  // already set counts as the first occurrence, so `out` must hold none when the keys start being
  // read.
  if (out.restore_cut_short) return reader.fail_message(kRestoreCutShortDuplicate);
  // Reading into a local keeps a half-read restore out of the manifest when the reading fails.
  ManifestRestore restore;
  if (!read_json_record(reader, restore, restore_spec)) return false;
  out.restore_cut_short = std::move(restore);
  return true;
}

// No check for a repeat is needed here, since a parsed JSON object holds a key once.
bool keep_manifest_value(const nlohmann::json& value, BackupManifest& out, const std::string& key,
                         ReadingError& error) {
  if (key != kRestoreCutShortKey) return true;
  ManifestRestore restore;
  if (!read_json_record(value, restore, restore_spec, error)) return false;
  out.restore_cut_short = std::move(restore);
  return true;
}

constexpr RecordSpec<BackupManifest> manifest_spec{
    "BackupManifest", manifest_fields, true, UnknownKeys::skip, keep_manifest_text, keep_manifest_value,
};

}  // namespace

// The enumerator is used as an index without a check, so `kind` must be one of the two declared
// values.
std::string_view storage_kind_text(StorageKind kind) { return kStorageTexts[static_cast<std::size_t>(kind)]; }

// The empty `std::type_identity` argument only selects the overload by record type. The references
// stay valid for the whole run, because the specs are constants at namespace scope.
const RecordSpec<ManifestHub>& json_record_spec(std::type_identity<ManifestHub>) { return hub_spec; }
const RecordSpec<ManifestService>& json_record_spec(std::type_identity<ManifestService>) { return service_spec; }
const RecordSpec<ManifestImage>& json_record_spec(std::type_identity<ManifestImage>) { return image_spec; }
const RecordSpec<ManifestPostgres>& json_record_spec(std::type_identity<ManifestPostgres>) { return postgres_spec; }
const RecordSpec<BackupContents>& json_record_spec(std::type_identity<BackupContents>) { return contents_spec; }
const RecordSpec<ManifestRestore>& json_record_spec(std::type_identity<ManifestRestore>) { return restore_spec; }

bool read_backup_manifest_json(JsonReader& reader, BackupManifest& out) {
  return read_json_record(reader, out, manifest_spec);
}

// Looks at the next character to choose the form: a quote starts the bare text, a brace starts the
// object form, such as `{"deployment-folder": null}`, and anything else is a syntax error. `out`
// may already be set when the part after the name fails, so it must not be used after a false
// result.
bool deserialize_storage_kind(JsonReader& reader, StorageKind& out) {
  const int c = reader.peek_space();
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  if (c == '"') {
    std::string text;
    return reader.read_string(text) && storage_from_text(reader, text, out);
  }
  if (c != '{') return reader.fail_peek(JsonSyntax::expected_value);
  if (!reader.begin_container()) return false;
  const int key = reader.peek_space();
  if (key < 0) return reader.fail_peek(JsonSyntax::eof_object);
  // An empty object names no storage, so it is refused as a missing value.
  if (key == '}') return reader.fail_peek(JsonSyntax::expected_value);
  if (key != '"') return reader.fail_peek(JsonSyntax::key_must_be_string);
  std::string text;
  // The name is matched before the colon is looked for, so an unknown name is reported ahead of a
  // missing colon.
  if (!reader.read_string(text) || !storage_from_text(reader, text, out) || !reader.member_colon()) return false;
  return read_unit_variant_rest(reader);
}

}  // namespace zimbrel::records
