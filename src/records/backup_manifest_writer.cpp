/*
 * Builds a backup's manifest as one ordered JSON document and renders it as text. The nested
 * records are built first and then moved into the document. The key names and storage texts have
 * to stay those that the manifest reader knows, since it takes this text back.
 */
#include "records/backup_manifest_writer.hpp"

#include <nlohmann/json.hpp>

#include "records/json_output.hpp"

namespace zimbrel::records {

namespace {

using Json = nlohmann::ordered_json;

// Both branches are made `Json` so that the conditional has one type.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Starting from an explicit array makes an empty list come out as `[]`; a default `Json` would be
// null.
Json texts(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

}  // namespace

std::string write_backup_manifest_json(const BackupManifest& manifest) {
  // An ordered JSON object keeps its keys as they were inserted, so the order of the assignments
  // is the order in the file.
  Json hub = Json::object();
  hub["identifier"] = optional_text(manifest.hub.identifier);
  hub["coord_server"] = manifest.hub.coord_server;
  hub["project"] = manifest.hub.project;
  hub["path"] = manifest.hub.path;
  // Unlike `identifier`, a missing id is left out altogether and not written as null.
  if (manifest.hub.id) hub["id"] = *manifest.hub.id;

  Json services = Json::array();
  for (const auto& service : manifest.services) {
    Json entry = Json::object();
    entry["id"] = std::string(service.id.text());
    entry["host"] = service.host;
    entry["image"] = service.image;
    entry["image_id"] = optional_text(service.image_id);
    entry["repo_digests"] = texts(service.repo_digests);
    entry["databases"] = texts(service.databases);
    services.push_back(std::move(entry));
  }
  Json infrastructure = Json::array();
  for (const auto& image : manifest.infrastructure) {
    Json entry = Json::object();
    entry["service"] = image.service;
    entry["image"] = image.image;
    entry["image_id"] = optional_text(image.image_id);
    infrastructure.push_back(std::move(entry));
  }
  Json postgres = Json::object();
  postgres["user"] = manifest.postgres.user;
  postgres["server_version"] = optional_text(manifest.postgres.server_version);
  Json contents = Json::object();
  contents["dumped"] = manifest.contents.dumped;
  contents["postgres_copied"] = manifest.contents.postgres_copied;
  contents["minio_copied"] = manifest.contents.minio_copied;
  contents["mesh_copied"] = manifest.contents.mesh_copied;
  contents["deployment_files"] = texts(manifest.contents.deployment_files);
  contents["warnings"] = texts(manifest.contents.warnings);

  Json document = Json::object();
  document["format"] = manifest.format;
  document["zimbrel_version"] = manifest.zimbrel_version;
  document["taken_at"] = manifest.taken_at;
  // The text comes from the same table the reader matches against, so the value survives a round
  // trip.
  document["storage"] = std::string(storage_kind_text(manifest.storage));
  document["hub"] = std::move(hub);
  document["services"] = std::move(services);
  document["infrastructure"] = std::move(infrastructure);
  document["postgres"] = std::move(postgres);
  document["contents"] = std::move(contents);
  // This key stands outside the nine fixed ones, so it is added last and only when there is a
  // restore to tell of.
  if (const auto& restore = manifest.restore_cut_short) {
    Json cut_short = Json::object();
    cut_short["backup"] = optional_text(restore->backup);
    cut_short["safety_copies"] = texts(restore->safety_copies);
    document["restore_cut_short"] = std::move(cut_short);
  }
  return render_pretty_json(document);
}

}  // namespace zimbrel::records
