/*
 * Checks the JSON text of a backup manifest from both sides: the exact text
 * write_backup_manifest_json gives, and whether parse_backup_manifest turns such text back into an
 * equal record. Each test starts from small_manifest and changes only the fields it is about. The
 * exact text pins key order, indentation and nulls, while the round trips add values it does not
 * hold, such as quotes, a non-ASCII letter and a hub id.
 */
#include "records/backup_manifest_writer.hpp"

#include <gtest/gtest.h>

#include "records/json_documents.hpp"

namespace zimbrel::records {
namespace {

// The nested records are filled by position, so this depends on the member order of their structs.
// The empty optionals and lists count too: through them the exact text shows what is written for
// an absent image_id, an empty repo_digests and an empty warnings.
BackupManifest small_manifest() {
  BackupManifest manifest;
  manifest.format = 1;
  manifest.zimbrel_version = "0.20.0";
  manifest.taken_at = 1797339845;
  manifest.storage = StorageKind::DeploymentFolder;
  manifest.hub = {std::nullopt, "https://coord.example.org", "lab", "/srv/Lab", std::nullopt};
  manifest.services.push_back({intern_service_name("pimsel"), "pimsel", "yormund/pimsel:8", std::nullopt, {},
                               {"pimsel_main"}});
  manifest.infrastructure.push_back({"db", "yormund/vaultry:latest", "sha256:1"});
  manifest.postgres = {"postgres", std::nullopt};
  manifest.contents = {true, false, false, false, {"hub_config.yaml"}, {}};
  return manifest;
}

TEST(BackupManifestWriter, WritesEveryKeyInOrderWithNullsAndNoFinalLineFeed) {
  // Two unset hub members are treated differently here: identifier is printed as null, while id
  // gets no key at all. A list with elements puts each on its own line, and an empty one stays as
  // [] beside its key.
  EXPECT_EQ(write_backup_manifest_json(small_manifest()),
            "{\n"
            "  \"format\": 1,\n"
            "  \"zimbrel_version\": \"0.20.0\",\n"
            "  \"taken_at\": 1797339845,\n"
            "  \"storage\": \"deployment-folder\",\n"
            "  \"hub\": {\n"
            "    \"identifier\": null,\n"
            "    \"coord_server\": \"https://coord.example.org\",\n"
            "    \"project\": \"lab\",\n"
            "    \"path\": \"/srv/Lab\"\n"
            "  },\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"id\": \"pimsel\",\n"
            "      \"host\": \"pimsel\",\n"
            "      \"image\": \"yormund/pimsel:8\",\n"
            "      \"image_id\": null,\n"
            "      \"repo_digests\": [],\n"
            "      \"databases\": [\n"
            "        \"pimsel_main\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"infrastructure\": [\n"
            "    {\n"
            "      \"service\": \"db\",\n"
            "      \"image\": \"yormund/vaultry:latest\",\n"
            "      \"image_id\": \"sha256:1\"\n"
            "    }\n"
            "  ],\n"
            "  \"postgres\": {\n"
            "    \"user\": \"postgres\",\n"
            "    \"server_version\": null\n"
            "  },\n"
            "  \"contents\": {\n"
            "    \"dumped\": true,\n"
            "    \"postgres_copied\": false,\n"
            "    \"minio_copied\": false,\n"
            "    \"mesh_copied\": false,\n"
            "    \"deployment_files\": [\n"
            "      \"hub_config.yaml\"\n"
            "    ],\n"
            "    \"warnings\": []\n"
            "  }\n"
            "}");
}

TEST(BackupManifestWriter, ReadsBackAsWritten) {
  BackupManifest manifest = small_manifest();
  manifest.hub.identifier = "hub-\u00e9";
  manifest.hub.id = std::string(32, 'a');
  // An empty services list must come back empty, a case the exact text above does not reach.
  manifest.services.clear();
  manifest.postgres.server_version = "postgres (PostgreSQL) 15.14";
  manifest.contents.warnings = {"a \"quoted\" note"};
  auto read = parse_backup_manifest(write_backup_manifest_json(manifest));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, manifest);
}

// The key of a restore that stood unfinished comes last, and only when one stood.
TEST(BackupManifestWriter, WritesARestoreCutShortLastAndReadsItBack) {
  BackupManifest manifest = small_manifest();
  EXPECT_EQ(write_backup_manifest_json(manifest).find("restore_cut_short"), std::string::npos);
  manifest.restore_cut_short = ManifestRestore{"/b/lab-backup-1", {"lab_before_restore_db_data"}};
  const std::string text = write_backup_manifest_json(manifest);
  // The first line of the suffix closes the contents object, so a match proves that the new key
  // follows contents and that only the outer closing brace comes after it.
  EXPECT_TRUE(text.ends_with("  },\n"
                             "  \"restore_cut_short\": {\n"
                             "    \"backup\": \"/b/lab-backup-1\",\n"
                             "    \"safety_copies\": [\n"
                             "      \"lab_before_restore_db_data\"\n"
                             "    ]\n"
                             "  }\n"
                             "}"))
      << text;
  // The second record has neither a backup path nor safety copies, yet the optional holding it is
  // set. It must read back as a present but empty restore, not as no restore.
  for (const auto& restore : {ManifestRestore{"/b/lab-backup-1", {"lab_before_restore_db_data"}},
                              ManifestRestore{std::nullopt, {}}}) {
    manifest.restore_cut_short = restore;
    auto read = parse_backup_manifest(write_backup_manifest_json(manifest));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, manifest);
  }
}

}  // namespace
}  // namespace zimbrel::records
