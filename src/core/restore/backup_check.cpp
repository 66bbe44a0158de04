/*
 * Compares a backup folder with the hub it would be restored into, and sorts what it finds into
 * problems and warnings. check_backup_against_hub leads: it loads the hub's profile and the
 * backup's manifest, then fills one BackupCheck with the service comparison, the hub's identity,
 * the folder contents and the database facts. restore_findings comes last, because it words its
 * messages from those fields and from what the request selects. The folder tests do not accept
 * symbolic links in place of real files and folders.
 */
#include "core/restore/backup_check.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/backup/dump.hpp"
#include "core/restore/dump_screen.hpp"
#include "core/backup/manifest_contents.hpp"
#include "core/bringup/db_major.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/docker.hpp"
#include "core/lookups.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "platform/unicode_space.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

enum class Kind { Missing, Link, File, Folder, Other };

// Uses lstat, so a link is reported as Link and not as the file or folder it points to. Any
// failure of the call counts as Missing, a parent folder that may not be searched included.
Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

std::string storage_words(bool folders) { return folders ? "folders in the deployment" : "Docker volumes"; }

}  // namespace

std::expected<records::BackupManifest, RestoreError> read_backup_manifest(const fs::path& backup) {
  const fs::path path = backup / RestoreError::kManifestName;
  // A link or a folder under the manifest's name gives the same error as no manifest at all.
  if (kind_of(path) != Kind::File) return std::unexpected(RestoreError{RestoreError::NoManifest{backup}});
  auto bytes = platform::read_text_file(path, kManifestFileLimit);
  if (!bytes) return std::unexpected(RestoreError{RestoreError::Manifest{bytes.error().message()}});
  auto manifest = records::parse_backup_manifest(*bytes);
  if (!manifest) return std::unexpected(RestoreError{RestoreError::Manifest{manifest.error().to_string()}});
  // The format has to be equal, so a lower number is refused just like a higher one.
  if (manifest->format != RestoreError::kReadsFormat) {
    return std::unexpected(RestoreError{RestoreError::Format{manifest->format}});
  }
  return std::move(*manifest);
}

BackupFolderContents backup_folder_contents(const fs::path& backup) {
  BackupFolderContents contents;
  // Notes links for restore_findings, which decides by the request whether they matter. A missing
  // path is not noted.
  const auto note_link = [&](const char* relative) {
    if (kind_of(backup / relative) == Kind::Link) contents.links.emplace_back(relative);
  };
  for (const char* relative : {"postgres", "postgres/dump.sql", "postgres/data", "postgres/data/PG_VERSION", "minio",
                               "minio/data"}) {
    note_link(relative);
  }
  // The parent folders need tests of their own, because lstat spares only the last part of a path
  // from being followed. If "postgres" were a link to a folder, postgres/dump.sql behind it would
  // still look like a regular file.
  const bool postgres_folder = kind_of(backup / "postgres") == Kind::Folder;
  const bool minio_folder = kind_of(backup / "minio") == Kind::Folder;
  contents.dump = postgres_folder && kind_of(backup / "postgres/dump.sql") == Kind::File;
  // The folder alone is not enough: PG_VERSION is the file Postgres keeps at the top of a data
  // directory, so an empty postgres/data does not count.
  contents.data = postgres_folder && kind_of(backup / "postgres/data") == Kind::Folder &&
                  kind_of(backup / "postgres/data/PG_VERSION") == Kind::File;
  contents.object_storage = minio_folder && kind_of(backup / "minio/data") == Kind::Folder;
  return contents;
}

bool recorded_path_is_hub(const std::string& recorded, const fs::path& folder) {
  // A backup records the hub's resolved path; a relative one says nothing of where it was taken.
  const fs::path path = recorded;
  return path.is_absolute() && platform::canonical_path_text(path) == platform::canonical_path_text(folder);
}

// Tries the words of a version text in order and returns the first one parse_pg_major accepts. In
// "postgres (PostgreSQL) 16.4" the words tried are "postgres", "PostgreSQL)" and "16".
std::optional<std::uint32_t> parse_server_major(std::string_view text) {
  while (!text.empty()) {
    std::size_t space = 0;
    while (!text.empty() && (space = platform::unicode_space_at(text)) > 0) text.remove_prefix(space);
    std::size_t end = 0;
    while (end < text.size() && platform::unicode_space_at(text.substr(end)) == 0) ++end;
    std::string_view word = text.substr(0, end);
    // The whole word leaves the text before it is shortened below, so each round moves forward and
    // the loop ends.
    text.remove_prefix(end);
    // Cuts at the first dot, "16.4" to "16"; without a dot find gives npos and the word stays
    // whole.
    word = word.substr(0, word.find('.'));
    while (word.starts_with('(')) word.remove_prefix(1);
    // White space at the end of the text leaves an empty word here. A sign standing alone is
    // skipped without being handed to the parser.
    if (word.empty() || word == "+" || word == "-") continue;
    if (auto major = parse_pg_major(word)) return major;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> backup_data_major(const fs::path& backup) {
  return read_pg_version_file(backup / "postgres" / "data");
}

// Appends to the check's two lists and changes nothing else in it, so its manifest, services,
// without_backup, contents, database, same_hub and uses_folders must be set beforehand. The
// version majors and the dump's refusal come separately in facts, where an empty value means not
// known or, for the refusal, nothing to report.
void restore_findings(BackupCheck& check, const records::HubConfig& config, const RestoreRequest& request,
                      const FindingFacts& facts) {
  auto& problems = check.problems;
  auto& warnings = check.warnings;
  const auto& manifest = check.manifest;
  const std::vector<records::ServiceName> hub_names = enabled_service_names(config);

  if (request.postgres && manifest.postgres.user != config.db.postgres_user) {
    warnings.push_back(fmt::format(
        "the backup's database role ({}) is not this hub's ({}) \u2014 the restored databases will be owned by a role "
        "these services do not connect as, and may need their ownership reassigned afterwards",
        manifest.postgres.user, config.db.postgres_user));
  }
  if (request.postgres) {
    const std::vector<std::string> renamed = collect_service_database_lines(manifest.services, config, hub_names);
    if (!renamed.empty()) {
      warnings.push_back(fmt::format("these services keep their data in a differently named database here: {} \u2014 "
                                     "the backup's copy would be restored under the old name",
                                     fmt::join(renamed, ", ")));
    }
  }
  if (!check.without_backup.empty()) {
    std::vector<std::string> names(check.without_backup.begin(), check.without_backup.end());
    const char* pronoun = names.size() == 1 ? "it" : "they";
    warnings.push_back(fmt::format("the backup holds no data for {} \u2014 {} will keep the data {} has now, while every "
                                   "other service is replaced from the backup",
                                   fmt::join(names, ", "), pronoun, pronoun));
  }
  for (const auto& row : check.services) {
    // Of these outcomes only Missing is a problem. The opposite case, a service of this hub that
    // the backup lacks, was handled above as a warning.
    switch (row.status) {
      case ServiceMatch::DifferentTag:
        warnings.push_back(fmt::format("{} runs {} here; the backup was taken from {}", row.host,
                                       row.hub_image.value_or("?"), row.image));
        break;
      case ServiceMatch::DifferentBuild:
        warnings.push_back(fmt::format("{} is on the same tag ({}) but a different build than the backup was taken "
                                       "from \u2014 it may migrate the restored database forward on start",
                                       row.host, row.image));
        break;
      case ServiceMatch::Missing:
        problems.push_back(fmt::format("the backup holds data for {}, which this hub does not run \u2014 its database "
                                       "would be restored with nothing to serve it",
                                       row.host));
        break;
      case ServiceMatch::Same:
      case ServiceMatch::SameTag:
        break;
    }
  }
  if (!check.same_hub) warnings.emplace_back("this backup was taken from a different hub; its data will replace this hub's");
  const bool backup_folders = manifest.storage == records::StorageKind::DeploymentFolder;
  if (backup_folders != check.uses_folders) {
    warnings.push_back(fmt::format("the backup was taken from a hub using {}; this one uses {} \u2014 fine, the data is "
                                   "copied into whichever it is",
                                   storage_words(backup_folders), storage_words(check.uses_folders)));
  }

  for (const auto& link : check.contents.links) {
    // A link counts only when its half of the backup is to be restored: with just minio selected,
    // a linked postgres/dump.sql is passed over. The prefix test works because the noted paths are
    // relative and begin with one of the two names.
    const bool matters = (request.postgres && link.starts_with("postgres")) || (request.minio && link.starts_with("minio"));
    if (matters) {
      problems.push_back(fmt::format("{} in the backup is a symbolic link \u2014 a restore copies nothing through a "
                                     "link, since it could point anywhere on this machine",
                                     link));
    }
  }
  if (!request.postgres && !request.minio) {
    problems.emplace_back("nothing was selected to restore");
  } else {
    if (request.postgres && request.raw) {
      if (!check.contents.data) {
        problems.emplace_back("the backup holds no postgres/data to copy back");
      } else {
        // A raw copy needs equal majors in both directions: 16 into 17 is a problem here, though
        // the same step is accepted for a dump below.
        if (facts.backup_major && facts.hub_major && *facts.backup_major != *facts.hub_major) {
          problems.push_back(fmt::format("a raw copy of PGDATA from Postgres {} cannot be started by Postgres {} \u2014 "
                                         "replay the dump instead",
                                         *facts.backup_major, *facts.hub_major));
        } else if (!facts.backup_major || !facts.hub_major) {
          // With one version unknown a mismatch can be neither shown nor ruled out, so this stays
          // a warning.
          warnings.emplace_back(
              "the Postgres versions on the two sides could not both be read; a raw copy only works into the same major");
        }
        // Compares whole strings, so the note in the manifest must be exactly the constant's text.
        // The same note also appears among the "from the backup" warnings further down.
        if (std::find(manifest.contents.warnings.begin(), manifest.contents.warnings.end(),
                      kCopiedFromRunningServer) != manifest.contents.warnings.end()) {
          problems.emplace_back("postgres/data was copied from a running server and may be torn \u2014 replay the dump "
                                "instead");
        }
        // Two images can differ and still run the same major, so this is a warning apart from the
        // version test.
        if (check.database.differs) {
          warnings.push_back(fmt::format("the database image differs ({} here, {} in the backup)", check.database.image,
                                         check.database.backup_image));
        }
      }
    }
    if (request.postgres && !request.raw) {
      if (!check.contents.dump) {
        problems.emplace_back("the backup holds no postgres/dump.sql to replay");
      } else {
        // A dump may go to the same or a higher major: 16 into 17 passes, 17 into 16 is a problem.
        // If either major is unknown, nothing is said, unlike for a raw copy.
        if (facts.backup_major && facts.hub_major && *facts.backup_major > *facts.hub_major) {
          problems.push_back(fmt::format("the dump was written by Postgres {}, and this hub runs Postgres {} \u2014 an "
                                         "older server cannot be trusted to take a newer server's dump",
                                         *facts.backup_major, *facts.hub_major));
        }
        if (facts.dump_refusal) {
          problems.push_back(fmt::format("postgres/dump.sql cannot be replayed safely: {}", *facts.dump_refusal));
        }
      }
    }
    if (request.minio && !check.contents.object_storage) {
      problems.emplace_back("the backup holds no minio/data to copy back");
    }
  }
  if (manifest.contents.mesh_copied) {
    warnings.emplace_back("the backup holds this hub's mesh identity (mesh/state), which is not restored \u2014 a hub "
                          "that lost its tailnet state has to be authorized again for a new key");
  }
  for (const auto& note : manifest.contents.warnings) warnings.push_back(fmt::format("from the backup: {}", note));
  // Database rows and stored files refer to each other, so restoring one half alone earns a
  // warning. With both selected neither branch applies, and with none the problem above already
  // says so.
  if (request.postgres && !request.minio) {
    warnings.emplace_back("the object storage is being left as it is \u2014 the restored database may refer to files "
                          "this hub does not have");
  } else if (request.minio && !request.postgres) {
    warnings.emplace_back("the database is being left as it is \u2014 the restored files may be ones no row in this "
                          "hub refers to");
  }
}

// Returns an error only when the hub's profile or the backup's manifest cannot be had, testing the
// hub first. Later lookups that give nothing leave their field empty, and the check goes on with
// what is known.
std::expected<BackupCheck, RestoreError> check_backup_against_hub(const RestoreRequest& request,
                                                                  ImageInspections* inspections) {
  // Tested apart from loading, so that a folder without a profile is told from a hub whose profile
  // fails to load.
  if (!has_hub_profile(request.folder)) return std::unexpected(RestoreError{RestoreError::NotAHub{request.folder}});
  auto profile = load_profile(request.folder);
  if (!profile) return std::unexpected(RestoreError{RestoreError::Profile{profile.error()}});
  // Refers into profile, which therefore has to stay alive and unmoved until the function ends.
  const records::HubConfig& config = profile->config;
  auto manifest = read_backup_manifest(request.backup);
  if (!manifest) return std::unexpected(manifest.error());

  BackupCheck check;
  check.manifest = std::move(*manifest);
  const BackupImageList images = backup_image_list(config);
  const auto pairs = backup_inspection_pairs(images);
  // Without an inspections object from the caller, the images are inspected directly here.
  const std::vector<ImageIdentity> identities =
      inspections != nullptr ? inspections->inspect(pairs) : inspect_images_at_once(pairs);
  const std::vector<records::ServiceName> deployable = enabled_service_names(config);
  const HubImageIdOf image_id_of = record_text_by_name(
      identities, [](const ImageIdentity& identity) -> const std::optional<std::string>& { return identity.id; });
  check.services = compare_backed_up_services(check.manifest.services, deployable, config, image_id_of);
  // Goes through the hub's enabled services and notes those whose id is nowhere in the manifest.
  for (const auto& name : deployable) {
    const bool backed = std::any_of(check.manifest.services.begin(), check.manifest.services.end(),
                                    [&](const records::ManifestService& service) { return service.id == name; });
    if (!backed) check.without_backup.push_back(name);
  }
  // The first "db" entry counts. If there is none, backup_image keeps its initial value, and that
  // is what gets compared with the hub's image.
  for (const auto& image : check.manifest.infrastructure) {
    if (image.service == "db") {
      check.database.backup_image = image.image;
      break;
    }
  }
  check.database.image = config.db.image;
  check.database.differs = check.database.backup_image != check.database.image;

  // Credentials that cannot be loaded are no error; the hub then simply has no identifier to
  // compare.
  if (auto credentials = load_hub_credentials(request.folder)) check.hub_identifier = credentials->identifier;
  const auto& recorded = check.manifest.hub.identifier;
  const std::optional<std::string> hub_id = read_hub_mark(request.folder);
  // The hub's id stays with it wherever its folder goes; a backup taken before ids were recorded
  // is told by the coordination server's identifier, else by its path.
  if (check.manifest.hub.id && hub_id) {
    // When both sides have an id it decides alone, even if the identifiers or paths would say
    // otherwise.
    check.same_hub = *check.manifest.hub.id == *hub_id;
  } else if (recorded && check.hub_identifier) {
    check.same_hub = *recorded == *check.hub_identifier;
  } else if (!recorded && !check.hub_identifier) {
    // The path is used only when neither side has an identifier. If just one side has one, no
    // branch runs and same_hub keeps its initial value.
    check.same_hub = recorded_path_is_hub(check.manifest.hub.path, request.folder);
  }
  // One mount is enough, and an empty mount text counts as none.
  check.uses_folders = (config.db.mount && !config.db.mount->empty()) ||
                       (config.minio.mount && !config.minio.mount->empty());
  check.contents = backup_folder_contents(request.backup);

  // The version is asked for only when the state could be read and db is running. Otherwise
  // server_version stays empty and the image is consulted below.
  auto running = service_is_running(request.folder, "db");
  if (running && *running) check.server_version = database_server_version(request.folder);

  FindingFacts facts;
  // Each side has a second source: for the backup the recorded version, then PG_VERSION; for the
  // hub the running server, then its image. The fallback also applies when a version text was
  // present but held no major. Both can still end up empty.
  if (check.manifest.postgres.server_version) facts.backup_major = parse_server_major(*check.manifest.postgres.server_version);
  if (!facts.backup_major) facts.backup_major = backup_data_major(request.backup);
  if (check.server_version) facts.hub_major = parse_server_major(*check.server_version);
  if (!facts.hub_major) facts.hub_major = image_env(config.db.image);
  // The dump is screened only if it would be replayed and was found as a regular file; a raw copy
  // does not use it.
  if (request.postgres && !request.raw && check.contents.dump) {
    facts.dump_refusal = screen_dump_file(request.backup / "postgres" / "dump.sql");
  }
  restore_findings(check, config, request, facts);
  return check;
}

}  // namespace zimbrel::core
