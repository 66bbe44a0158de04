/*
 * Checks how a hub is backed up: its configuration copied, its database dumped, its data stores
 * copied and a manifest written that can be read back. The parts that only compute values, such as
 * folder names, image lists and mount options, are tested by direct calls. Whole backups run
 * back_up_hub against a FakeEngine, whose shell scripts answer the engine's commands while the
 * calls are logged. Tests and scripts share small files in the fake's folder, such as db-state or
 * not-ready, which have to be in place before the command that reads them. The assertions then
 * compare reported events, logged calls, warnings and files on disk.
 */
#include "core/backup/backup.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "core/backup/backup_child.hpp"
#include "core/backup/manifest_contents.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/backup/data_store.hpp"
#include "core/engine/compose.hpp"
#include "core/restore/backup_check.hpp"
#include "core/restore/restore_record.hpp"
#include "core/state/profile.hpp"
#include "support/files.hpp"
#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::entry_mode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes the parent folder first, because opening an ofstream does not create folders. An existing
// file is replaced, and the stream is a temporary that closes at the end of the statement, so a
// script started next reads the whole text.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The failure that ended a backup after its folder was made.
std::string failure_of_unfinished(const BackupError& error) {
  // get_if gives null when the error is of another kind. The fallback text then makes the caller's
  // comparison fail with the real message in view, where dereferencing the null would crash the
  // test run.
  const auto* unfinished = std::get_if<BackupError::Unfinished>(&error.value);
  return unfinished != nullptr ? unfinished->cause->message() : "not an unfinished backup: " + error.message();
}

// Gives each test a path of its own process, so test binaries running side by side do not share
// files. The folder is not made here: a test creates what it needs below root_.
class Scratch : public ::testing::Test {
 protected:
  // Runs after each test, also one that an ASSERT ended early, so the next test in this process
  // starts without leftovers under the same path. Removing a path that does not exist is no error.
  ~Scratch() override { fs::remove_all(root_); }
  fs::path root_ = fs::temp_directory_path() / ("zimbrel-backup-" + std::to_string(::getpid()));
};

// The files are written in another order than the one expected back, and one of them lies a level
// deeper than the copy goes.
TEST_F(Scratch, CopiesTheConfigurationOwnerOnlyAndSorted) {
  const fs::path hub = root_ / "Lab";
  fs::create_directories(hub / "configs" / "nested");
  std::ofstream(hub / "hub_config.yaml") << "version: '2.0'\n";
  std::ofstream(hub / "docker-compose.yaml") << "services: {}\n";
  std::ofstream(hub / "configs" / "a.yaml") << "a: 1\n";
  std::ofstream(hub / "configs" / "nested" / "deep.yaml") << "no: 1\n";
  ::chmod((hub / "configs" / "a.yaml").c_str(), 0644);

  // Neither `out` nor `deployment` exists yet, so the copy has to make the whole path itself.
  auto names = copy_deployment_files(hub, root_ / "out" / "deployment");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // The names are relative to the hub and sorted as text across folders: "configs/a.yaml" comes
  // before "docker-compose.yaml" because c sorts before d.
  EXPECT_THAT(*names, ElementsAre("configs/a.yaml", "docker-compose.yaml", "hub_config.yaml"));
  EXPECT_EQ(entry_mode(root_ / "out" / "deployment"), 0700u);
  // The source was set to 0644, so 0600 here shows that the copy's mode is not taken over from the
  // hub's file.
  EXPECT_EQ(entry_mode(root_ / "out" / "deployment" / "configs" / "a.yaml"), 0600u);
  EXPECT_EQ(entry_mode(root_ / "out" / "deployment" / "hub_config.yaml"), 0600u);
  // Only files directly in configs are taken; a folder inside it is left out entirely, not copied
  // as an empty folder.
  EXPECT_FALSE(fs::exists(root_ / "out" / "deployment" / "configs" / "nested"));
}

TEST_F(Scratch, ACopyIntoAFileThatCannotBeMadeNamesIt) {
  const fs::path hub = root_ / "hub";
  fs::create_directories(hub);
  std::ofstream(hub / "hub_config.yaml") << "x\n";
  // A regular file in the place of a parent folder makes creating `blocked/deployment` fail for
  // any user, root included, which a folder without write permission would not do.
  std::ofstream(root_ / "blocked") << "a file where the folder should go\n";
  auto names = copy_deployment_files(hub, root_ / "blocked" / "deployment");
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error().message(), HasSubstr((root_ / "blocked" / "deployment").string() + ": "));
}

// A disk that fills up while the configuration is copied fails the write into the backup, not the
// read of the hub's own file: the error names the file in the backup. The process's file size
// limit stands in for the full disk.
TEST_F(Scratch, ACopyThatCannotBeWrittenNamesTheFileInTheBackup) {
  const fs::path hub = root_ / "hub";
  fs::create_directories(hub / "configs");
  std::ofstream(hub / "hub_config.yaml") << "version: '2.0'\n";
  std::ofstream(hub / "configs" / "big.yaml") << std::string(100000, 'x');
  // Lowers the limit for one scope and puts both the limit and the signal handler back in the
  // destructor. Both belong to the whole process, so leaving them changed would affect every later
  // test.
  struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &kept);
      // By default the kernel ends a process with SIGXFSZ when it writes past the limit. With the
      // signal ignored, the write fails with EFBIG instead, and that is the error the test wants
      // to see.
      ignored = ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = kept;
      // Only the soft limit is lowered. The hard limit stays as it was, because a process without
      // privileges could not raise it again afterwards.
      limit.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &kept);
      ::signal(SIGXFSZ, ignored);
    }
    rlimit kept{};
    sighandler_t ignored{};
  };
  // Declared outside the inner scope so that the result outlives the limit: the assertions, and
  // whatever the test program writes while reporting them, run with the old limit back in force.
  std::expected<std::vector<std::string>, BackupError> names;
  {
    // 4096 bytes leave room for the short hub_config.yaml but not for the 100000 bytes of
    // big.yaml, so the failure falls on a known file.
    const FileSizeLimit limit(4096);
    names = copy_deployment_files(hub, root_ / "out" / "deployment");
  }
  ASSERT_FALSE(names.has_value());
  const fs::path written = root_ / "out" / "deployment" / "configs" / "big.yaml";
  // The whole message is compared, so it has to start with the path in the backup. A message
  // naming the file in the hub's own configs folder would fail here.
  EXPECT_EQ(names.error().message(), written.string() + ": " + std::make_error_code(std::errc::file_too_large).message());
}

TEST_F(Scratch, AFolderWithoutAProfileIsNoHub) {
  fs::create_directories(root_ / "empty");
  // The hub folder exists but is empty, which separates this case from a path that is missing
  // altogether.
  auto outcome = back_up_hub(BackupOptions{root_ / "empty", root_ / "into"}, [](BackupEvent) {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), (root_ / "empty").string() + " is not a hub: no profile to read");
  EXPECT_FALSE(fs::exists(root_ / "into")) << "nothing is created before the profile is read";
}

TEST(BackupFolderName, ProjectThenUtcTime) {
  // 2026-12-15 13:04:05 UTC
  const std::uint64_t at = 1797339845;
  // The project part is the hub folder's name in lower case, so "Lab" becomes "lab"; the time
  // follows as date and time of day in UTC, whatever the machine's time zone.
  EXPECT_EQ(timestamped_backup_folder({"/srv/Lab", "/backups"}, at), fs::path("/backups/lab-backup-20261215-130405"));
  // "!!!" has no character that a project name can keep, so the name falls back to "hub". Time 0
  // is the start of the Unix epoch and shows that months, days and hours are padded with zeros.
  EXPECT_EQ(timestamped_backup_folder({"/srv/!!!", "/b"}, 0), fs::path("/b/hub-backup-19700101-000000"));
}

TEST(BackupFolderName, InsideComparesWholeComponents) {
  // A path counts as inside itself, so a backup aimed exactly at the folder is caught as well as
  // one below it.
  EXPECT_TRUE(path_is_inside("/srv/hub/data/db", "/srv/hub/data/db"));
  EXPECT_TRUE(path_is_inside("/srv/hub/data/db/backups/x", "/srv/hub/data/db"));
  // "/srv/hub/data/db" is a plain text prefix of "/srv/hub/data/dbx", so comparing strings would
  // wrongly say yes. Compared by components, "dbx" and "db" differ.
  EXPECT_FALSE(path_is_inside("/srv/hub/data/dbx", "/srv/hub/data/db"));
  // The relation has a direction: the first path is the one that may lie inside the second, and a
  // parent folder is not inside its child.
  EXPECT_FALSE(path_is_inside("/srv/hub", "/srv/hub/data/db"));
}

// A mount in the profile makes a store a host folder, and a store without one is an engine volume.
// The test walks through both, then through the mesh, which is a store only when enabled.
TEST(DataStores, FollowTheProfile) {
  records::HubConfig config = build_hub_config(default_hub_options());
  config.db.mount = "./data/db";
  config.minio.mount.reset();
  config.mesh.reset();
  auto stores = hub_data_stores("/srv/hub", config);
  ASSERT_EQ(stores.size(), 2u);
  // The relative mount "./data/db" is resolved against the hub folder and loses its "./", giving
  // "/srv/hub/data/db". The remaining strings are the store's name, the text shown for its step
  // and its subfolder in the backup.
  EXPECT_EQ(stores[0], (DataStore{{DataStoreLocation::HostFolder{"/srv/hub/data/db"}}, "postgres",
                                  "Copying the database files", "postgres/data"}));
  EXPECT_EQ(stores[1].location, (DataStoreLocation{DataStoreLocation::EngineVolume{config.minio.volume_name}}));
  // The object storage lies in an engine volume here, yet the kind is DeploymentFolder: the
  // database's own mount is enough for that.
  EXPECT_EQ(backup_storage_kind(config), records::StorageKind::DeploymentFolder);

  // An empty mount counts as no mount. If it were taken as a relative path, the database's store
  // would become the hub folder itself.
  config.db.mount = "";
  config.mesh = records::MeshBlock{};
  config.mesh->volume_name = "mesh_state";
  EXPECT_EQ(backup_storage_kind(config), records::StorageKind::DockerVolumes);
  EXPECT_EQ(hub_data_stores("/srv/hub", config).size(), 2u) << "a disabled mesh has no store";
  // Until here the block was present but not enabled and the count stayed at two; setting the flag
  // alone adds the third store, after the other two.
  config.mesh->enabled = true;
  stores = hub_data_stores("/srv/hub", config);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[2].name, "mesh");
  EXPECT_EQ(stores[2].subfolder, "mesh/state");
}

// The infrastructure list is compared twice, first with the optional parts switched off and then
// on, so that both the order and the conditions are fixed.
TEST(BackupImages, ServicesThenInfrastructureInOrder) {
  records::HubConfig config = build_hub_config(default_hub_options());
  config.mesh = records::MeshBlock{};
  config.mesh->host = "mesh";
  config.mesh->image = "tailscale/tailscale:latest";
  config.local_ollama = records::OllamaBlock{};
  config.local_ollama->enabled = true;
  config.local_ollama->host = "ollama";
  config.local_ollama->image = "ollama/ollama:latest";
  // The language model stays enabled in its own block, so its absence from the first list can come
  // only from zephran being off.
  hub_service_by_name_mut(config, "zephran").enabled = false;

  std::vector<std::string> keys;
  for (const auto& [key, image] : backup_image_list(config).infrastructure) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("db", config.local_redis.host, config.minio.host, config.minio.init_container_host,
                                config.gateway.host))
      << "a disabled mesh, and the language model without zephran, are not listed";

  config.mesh->enabled = true;
  hub_service_by_name_mut(config, "zephran").enabled = true;
  // Without this the second list would be appended to the first and the comparison would fail on
  // its length.
  keys.clear();
  for (const auto& [key, image] : backup_image_list(config).infrastructure) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("db", config.local_redis.host, config.minio.host, config.minio.init_container_host,
                                config.gateway.host, "mesh", "ollama"));
}

// Both services use the image reference "shared:1" but were given different ids. Looking an
// identity up by reference would hand both the same id; looking it up by key gives "sha256:p" to
// pimsel and "sha256:w" to wendle.
TEST(BackupImages, ManifestEntriesTakeTheIdentityOfTheirOwnKey) {
  records::HubConfig config = build_hub_config(default_hub_options());
  // The default profile brings services of its own. Switching them off leaves exactly the two
  // enabled below, so the indexes 0 and 1 used later are certain.
  for (auto& [name, block] : config.services) block.enabled = false;
  auto& pimsel = hub_service_by_name_mut(config, "pimsel");
  pimsel.enabled = true;
  pimsel.host = "pimsel";
  pimsel.image = "shared:1";
  pimsel.databases = {{"main", "pimsel_main"}};
  auto& wendle = hub_service_by_name_mut(config, "wendle");
  wendle.enabled = true;
  wendle.host = "wendle";
  wendle.image = "shared:1";
  const auto list = backup_image_list(config);
  const std::vector<ImageIdentity> identities{
      {"pimsel", "shared:1", true, "sha256:p", std::nullopt, {"shared@sha256:d"}},
      {"wendle", "shared:1", true, "sha256:w", std::nullopt, {}},
      {"db", config.db.image, false, std::nullopt, std::nullopt, {}},
  };
  const auto services = build_manifest_services(list.services, identities, config);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].image_id, "sha256:p");
  EXPECT_THAT(services[0].repo_digests, ElementsAre("shared@sha256:d"));
  // The manifest lists the database names, the values of the map, not the key "main" under which
  // the profile holds them.
  EXPECT_THAT(services[0].databases, ElementsAre("pimsel_main"));
  EXPECT_EQ(services[1].image_id, "sha256:w");
  // The identities cover only "db" among the infrastructure images, so just the first entry is
  // checked, which the list's fixed order makes the database.
  const auto images = build_manifest_images(list.infrastructure, identities);
  EXPECT_EQ(images[0].service, "db");
  EXPECT_EQ(images[0].image_id, std::nullopt) << "an image not present has no id";
}

TEST(ComposeVolumeNames, TakeTheNamesComposeGives) {
  // An entry is kept only when it has a name that is a string: "odd" with the number 7 and "bare"
  // with null drop out, while the two entries beside them are still returned.
  EXPECT_EQ(compose_volume_names_from_config(
                R"({"name":"lab","volumes":{"db_data":{"name":"lab_db_data"},"rustfs_data":{"name":"shared"},)"
                R"("odd":{"name":7},"bare":null}})"),
            (std::map<std::string, std::string>{{"db_data", "lab_db_data"}, {"rustfs_data", "shared"}}));
  // Each of these gives an empty map and no error: no text, text that is not JSON, JSON of the
  // wrong type at the top or under "volumes", and a configuration without volumes.
  for (const char* text : {"", "not json", "[]", R"({"volumes":[]})", R"({"services":{}})"}) {
    EXPECT_TRUE(compose_volume_names_from_config(text).empty()) << text;
  }
}

// A whole backup against the stand-in engine: a database that runs and answers at once, its two
// volumes, one of them under a name of its own in the compose configuration.
class BackupWithEngine : public ::testing::Test {
 protected:
  // Writes a hub with one service and scripts an answer for each engine command a plain backup
  // makes. Tests override single scripts afterwards, before they start a backup.
  BackupWithEngine() {
    config_ = build_hub_config(default_hub_options());
    // Leaves pimsel as the only service, which fixes the counts in the tests: 1 service and 5
    // infrastructure images, 6 images to inspect in all.
    for (auto& [name, block] : config_.services) block.enabled = false;
    auto& pimsel = hub_service_by_name_mut(config_, "pimsel");
    pimsel.enabled = true;
    pimsel.host = "pimsel";
    pimsel.image = "yormund/pimsel:8";
    config_.mesh.reset();
    // Without mounts both stores are engine volumes, so their copies go through the volume names
    // that compose gives.
    config_.db.mount.reset();
    config_.minio.mount.reset();
    fs::create_directories(hub_);
    // ADD_FAILURE is used because the fatal ASSERT macros contain a return statement, which does
    // not compile in a constructor.
    if (!save_profile(hub_, new_hub_profile(config_))) ADD_FAILURE() << "profile not saved";
    std::ofstream(hub_ / "docker-compose.yaml") << "services: {}\n";
    // Chooses the answer from the whole command line. The dump prints 19 bytes on stdout, 18
    // characters and a newline, which the "Wrote" event repeats, and a note on stderr that must
    // stay out of the dump file. A command not foreseen here ends with 5, so it shows up as a
    // failure.
    fake_.script("compose-exec", R"(case "$*" in
  *pg_isready*) [ -e "$FAKE_ENGINE_DIR/not-ready" ] && exit 2; exit 0 ;;
  *"postgres --version"*) echo 'postgres (PostgreSQL) 16.4' ;;
  *pg_dumpall*) printf 'CREATE TABLE t ();\n'; echo 'pg_dumpall: a note' >&2 ;;
  *) exit 5 ;;
esac)");
    // Only the database's volume is given a name of its own. The object storage volume is missing
    // from this answer on purpose of the lookup: its name has to be built from the project name
    // instead.
    fake_.answer("compose-config", R"({"volumes":{")" + config_.db.volume_name + R"(":{"name":"own_db"}}})");
    fake_.answer("run", "sent 5 bytes\n");
    // The database's container as its inspection describes it: running since t0 unless db-state,
    // sourced, says otherwise.
    fake_.script("inspect", R"([ -e "$dir/inspect-fails" ] && { echo 'Error: boom' >&2; exit 1; }
id=c0ffee; state=running; started=t0; finished=0001-01-01T00:00:00Z
[ -e "$dir/db-state" ] && . "$dir/db-state"
running=false; [ "$state" = running ] && running=true
printf '[{"Id":"%s","State":{"Status":"%s","Running":%s,"StartedAt":"%s","FinishedAt":"%s"}}]\n' \
  "$id" "$state" "$running" "$started" "$finished")");
    // The joint inspection of every image, by the first: the service's.
    fake_.script("image-inspect-yormund_pimsel_8", R"(printf '['; i=2; while [ "$i" -lt "$#" ]; do
  [ "$i" -gt 2 ] && printf ','; printf '{"Id":"sha256:%s"}' "$i"; i=$((i + 1)); done; echo ']')");
  }

  // Turns the recorded events into plain lines that a test can compare in one go. The number that
  // tells stdout from stderr is dropped, and an event of a type not listed here leaves no line.
  std::vector<std::string> events_text() const {
    std::vector<std::string> out;
    for (const auto& event : events_) {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Each branch is compiled only for the type that has it, since the lambda is
            // instantiated once for every type the event can hold.
            if constexpr (std::is_same_v<E, backup_event::Step>) out.push_back("step " + e.name + ": " + e.text);
            if constexpr (std::is_same_v<E, backup_event::Line>) out.push_back(e.name + ": " + e.text);
            if constexpr (std::is_same_v<E, backup_event::Skipped>) out.push_back("skipped " + e.name + ": " + e.text);
          },
          event);
    }
    return out;
  }
  // Compose options are taken out first, so a prefix such as "compose", "config" matches whatever
  // project or file options stand between the words. The calls are returned without those options
  // too.
  std::vector<std::vector<std::string>> calls_starting(std::vector<std::string> prefix) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fake_.calls()) {
      const auto args = zimbrel::testing::without_compose_options(call.args);
      // The size has to be checked first: std::equal is given only the start of args and would
      // read past the end of a call shorter than the prefix.
      if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) out.push_back(args);
    }
    return out;
  }
  // Appends its events to those of earlier calls, as events_ is not cleared between two backups of
  // the same test.
  std::expected<BackupOutcome, BackupError> back_up() {
    return back_up_hub(BackupOptions{hub_, scratch_.path / "into"},
                       [this](BackupEvent event) { events_.push_back(std::move(event)); });
  }

  testing::FakeEngine fake_;
  testing::ScratchFolder scratch_;
  // Built from scratch_.path, so scratch_ has to be declared above it: members are initialised in
  // the order of their declaration. The capital L also makes the project name differ from the
  // folder name.
  fs::path hub_ = scratch_.path / "Lab";
  records::HubConfig config_;
  std::vector<BackupEvent> events_;
};

TEST_F(BackupWithEngine, ARunningDatabaseKeepsTheStepsInOrderAndAsksOnceForSharedAnswers) {
  // A container id as the answer means that the database is running, so the dump neither starts
  // nor stops it.
  fake_.answer("compose-ps", "c0ffee\n");
  auto outcome = back_up();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const std::string project = compose_project_name(hub_.string());
  EXPECT_THAT(events_text(),
              ElementsAre("step deployment: Copying the deployment's configuration", "deployment: docker-compose.yaml",
                          "deployment: hub_config.yaml", "step dump: Dumping the database",
                          "dump: postgres (PostgreSQL) 16.4", "dump: docker compose exec may take up to 2 h; it is stopped after that.",
                          "dump: pg_dumpall: a note", "dump: Wrote postgres/dump.sql (19 bytes)",
                          "step postgres: Copying the database files",
                          "postgres: docker run may take up to 2 h; it is stopped after that.", "postgres: sent 5 bytes",
                          "step minio: Copying the object storage",
                          "minio: docker run may take up to 2 h; it is stopped after that.", "minio: sent 5 bytes",
                          "step manifest: Writing the manifest", "manifest: 1 services, 5 infrastructure images"))
      << "a long run says how long it may take before it starts";
  const fs::path backup = outcome->folder;
  std::ifstream dump(backup / "postgres" / "dump.sql");
  // Equality with the SQL text shows that the note pg_dumpall wrote to stderr was reported as an
  // event and did not end up in the dump.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dump), {}), "CREATE TABLE t ();\n");
  struct stat st {};
  ASSERT_EQ(::stat((backup / "postgres" / "dump.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(calls_starting({"compose", "config"}).size(), 1u) << "one configuration answers both volumes";
  // "own_db" is the name from the compose configuration. The second volume has none there and
  // falls back to the project name, an underscore and the volume name of the profile.
  EXPECT_THAT(calls_starting({"volume", "inspect"}),
              ElementsAre(ElementsAre("volume", "inspect", "own_db"),
                          ElementsAre("volume", "inspect", project + "_" + config_.minio.volume_name)));
  const auto inspections = calls_starting({"image", "inspect"});
  ASSERT_EQ(inspections.size(), 1u) << "every image in one run";
  // The two words "image" and "inspect" count as arguments as well, so a full call has 2 + 6 = 8
  // of them.
  EXPECT_EQ(inspections[0].size(), 2u + 6u) << "pimsel, then the five infrastructure images";
  EXPECT_EQ(calls_starting({"compose", "exec", "-T", "db", "postgres", "--version"}).size(), 1u);

  std::ifstream manifest(backup / "manifest.json");
  const std::string text(std::istreambuf_iterator<char>(manifest), {});
  // The script numbers its answers by argument position, starting at 2 after "image" and
  // "inspect". The first image asked about therefore gets "sha256:2", and the id in the manifest
  // proves which one it was.
  EXPECT_THAT(text, HasSubstr("\"sha256:2\"")) << "pimsel's image is the first asked";
  EXPECT_THAT(text, HasSubstr("postgres (PostgreSQL) 16.4"));
  EXPECT_THAT(text, HasSubstr(R"("zimbrel_version": ")" ZIMBREL_VERSION "\""));
  EXPECT_THAT(outcome->warnings,
              ElementsAre("postgres/data was copied from a running server; use postgres/dump.sql to restore."));
}

// Inspections the caller already made are not made again, and the manifest reads the same.
TEST_F(BackupWithEngine, ImagesTheCallerAskedAboutAreNotAskedAgain) {
  fake_.answer("compose-ps", "c0ffee\n");
  auto alone = back_up();
  ASSERT_TRUE(alone) << alone.error().message();
  // Read before the second backup so that the two manifests can be compared as text at the end.
  const std::string manifest_alone = testing::file_text(fs::path(alone->folder) / "manifest.json");

  // Empties the log of calls, so the counts below cover only the caller's own inspection and the
  // second backup.
  fs::remove(fake_.dir() / "calls");
  ImageInspections inspections;
  (void)inspections.inspect(backup_inspection_pairs(backup_image_list(config_)));
  // Sets the starting point of one inspection. The same count after the backup then means that it
  // used the results passed in.
  ASSERT_EQ(calls_starting({"image", "inspect"}).size(), 1u);
  auto shared = back_up_hub(BackupOptions{hub_, scratch_.path / "again", &inspections}, [](BackupEvent) {});
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(calls_starting({"image", "inspect"}).size(), 1u) << "the backup asked nothing more";
  const std::string manifest_shared = testing::file_text(fs::path(shared->folder) / "manifest.json");
  // The time of the two backups may differ, so the rest of that line is cut out. The newline
  // stays, which keeps all other lines comparable.
  const auto without_time = [](std::string text) {
    const auto at = text.find("\"taken_at\"");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  EXPECT_EQ(without_time(manifest_shared), without_time(manifest_alone));
}

TEST_F(BackupWithEngine, TheEngineIsFoundOnceThoughItsQueriesRunAtOnce) {
  // No engine is remembered: the backup's concurrent queries find it afresh. "docker" on PATH
  // counts the version queries of the search and hands every call to the fake engine; a "podman"
  // that fails beside it makes the search ask, whatever else the machine has.
  const fs::path bin = scratch_.path / "bin";
  testing::write_script(bin / "podman", "exit 127\n");
  testing::write_script(bin / "docker", "[ \"$1\" = --version ] && echo asked >> \"$FAKE_ENGINE_DIR/versions\"\nexec " +
                                            testing::sh_quote(testing::FakeEngine::program()) + " \"$@\"\n");
  // Read before PATH is changed below, so that the real folders stay on the new PATH behind the
  // two scripts, which need tools such as the shell's helpers.
  const char* path = std::getenv("PATH");
  testing::ScopedEnvironment env;
  env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("ZIMBREL_ENGINE", std::nullopt);
  // Has to come after the environment is set and before the backup: the search that follows then
  // sees the two scripts first on PATH.
  forget_engine();
  fake_.answer("compose-ps", "c0ffee\n");

  auto outcome = back_up();
  ASSERT_TRUE(outcome) << outcome.error().message();
  std::ifstream versions(fake_.dir() / "versions");
  std::vector<std::string> asked;
  for (std::string line; std::getline(versions, line);) asked.push_back(line);
  // One line for each `docker --version`. Two or more would mean that concurrent queries each
  // searched for the engine themselves.
  EXPECT_THAT(asked, ElementsAre("asked"));
  EXPECT_EQ(calls_starting({"compose", "exec", "-T", "db", "pg_dumpall"}).size(), 1u) << "the found engine did the work";
}

TEST_F(BackupWithEngine, ADatabaseNotReadyAtFirstIsWaitedFor) {
  fake_.answer("compose-ps", "c0ffee\n");
  // The first pg_isready finds this file, removes it and ends with 2; the second no longer finds
  // it and ends with 0. That makes exactly two attempts without depending on time.
  std::ofstream(fake_.dir() / "not-ready") << "";
  // The second attempt finds it ready.
  fake_.script("compose-exec", R"(case "$*" in
  *pg_isready*) if [ -e "$FAKE_ENGINE_DIR/not-ready" ]; then rm "$FAKE_ENGINE_DIR/not-ready"; exit 2; fi; exit 0 ;;
  *"postgres --version"*) echo 'postgres (PostgreSQL) 16.4' ;;
  *pg_dumpall*) printf 'x\n' ;;
esac)");
  auto outcome = back_up();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto lines = events_text();
  ASSERT_GE(lines.size(), 7u);
  // The first three events belong to the configuration copy, so the slice starts at the dump.
  // "Wrote" says 2 bytes because this dump is only "x" and a newline.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7),
              ElementsAre("step dump: Dumping the database", "dump: postgres (PostgreSQL) 16.4", "dump: docker compose exec may take up to 2 h; it is stopped after that.",
                          "dump: Wrote postgres/dump.sql (2 bytes)"))
      << "a wait that succeeds on its first attempt of its own says nothing";
  EXPECT_EQ(calls_starting({"compose", "exec", "-T", "db", "pg_isready"}).size(), 2u);
}

TEST_F(BackupWithEngine, ADatabaseAttemptThatNeverAnswersEndsTheWaitWithTheEngineCommand) {
  testing::ScopedEnvironment env;
  // Shortens the time a child may take to one second, so that the test does not have to sit
  // through the real limit. The same value appears as "1s" in the expected message.
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1");
  fake_.answer("compose-ps", "c0ffee\n");
  fake_.script("compose-exec", R"(case "$*" in
  *pg_isready*) exec sleep 300 ;;
  *"postgres --version"*) echo 'postgres (PostgreSQL) 16.4' ;;
esac)");
  const auto began = std::chrono::steady_clock::now();
  auto outcome = back_up();
  // The script would sleep for 300 seconds. Ending in less than 60 shows that the limit stopped
  // it, with plenty of room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(outcome);
  // The reason given is the engine command that did not answer, not a statement that the database
  // was not ready, since the attempt itself was what hung.
  EXPECT_EQ(failure_of_unfinished(outcome.error()),
            "docker compose exec did not answer within 1s; `zimbrel doctor` checks the engine");
}

TEST_F(BackupWithEngine, AStoppedDatabaseIsStartedAndStoppedAndAskedAgain) {
  // No container id means that the database is not running, which sends the dump through starting
  // it, asking its version, dumping and stopping it.
  fake_.answer("compose-ps", "");
  auto outcome = back_up();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto lines = events_text();
  ASSERT_GE(lines.size(), 12u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 12),
              ElementsAre("step dump: Dumping the database", "dump: The database is not running; starting it for the dump",
                          "dump: docker compose up may take up to 15 min; it is stopped after that.",
                          "dump: postgres (PostgreSQL) 16.4", "dump: docker compose exec may take up to 2 h; it is stopped after that.", "dump: pg_dumpall: a note",
                          "dump: Wrote postgres/dump.sql (19 bytes)", "dump: Stopping the database again",
                          "dump: docker compose stop may take up to 5 min; it is stopped after that."));
  // With --no-deps and the name "db" only the database is started; the hub's other services stay
  // as they are.
  EXPECT_EQ(calls_starting({"compose", "up", "-d", "--no-deps", "db"}).size(), 1u);
  EXPECT_EQ(calls_starting({"compose", "stop", "db"}).size(), 1u);
  // A database that was running from the start is asked for its version once. Here the first
  // answer came before the start, so the question is put again afterwards.
  EXPECT_EQ(calls_starting({"compose", "exec", "-T", "db", "postgres", "--version"}).size(), 2u)
      << "an answer given before the database was started does not count";
  EXPECT_THAT(outcome->warnings, ElementsAre("The database was started for the dump and stopped again afterwards."));
}

// A database stopped for the dump may be started again by something else before or while its
// files are copied: the copy is called clean only when the container was seen stopped just before
// it and, unchanged, just after it. Otherwise the manifest says what a restore refuses to copy back.
TEST_F(BackupWithEngine, TheDatabaseFilesAreCleanOnlyWhenNoServerRanAroundTheirCopy) {
  const std::string started_for_dump = "The database was started for the dump and stopped again afterwards.";
  const std::string started_again =
      "Something started the database again after the dump had stopped it, before or while its files were copied.";
  const std::string torn(kCopiedFromRunningServer);
  // One course of events around the copy. after_stop and during_copy are shell assignments that
  // the fake's inspect script reads, so a later assignment overrides an earlier one.
  struct Case {
    const char* what;
    const char* after_stop;   // db-state once the dump has stopped the database
    const char* during_copy;  // db-state from the copy of the database's files on
    bool inspect_fails;
    std::vector<std::string> warnings;
    // How often the container is inspected: twice when it was seen stopped before the copy, and
    // once when the first look already settles it, because the server runs or the engine gives no
    // answer.
    std::size_t inspections;
  };
  // The state alone does not decide. In "started and stopped while copied" the container is exited
  // before and after, but its start moved from t0 to t2. In "replaced by another container" state
  // and times stay the same and only the id changes from c0ffee to d00d. When the inspection
  // fails, the copy counts as taken from a running server.
  const Case cases[] = {
      {"nothing starts it", "state=exited; started=t0; finished=t1", "", false, {started_for_dump}, 2},
      {"started while copied and left running", "state=exited; started=t0; finished=t1",
       "state=running; started=t2", false, {started_for_dump, started_again, torn}, 2},
      {"started and stopped while copied", "state=exited; started=t0; finished=t1",
       "state=exited; started=t2; finished=t3", false, {started_for_dump, started_again, torn}, 2},
      {"replaced by another container", "state=exited; started=t0; finished=t1", "id=d00d; state=exited", false,
       {started_for_dump, started_again, torn}, 2},
      {"running again before the copy", "state=running; started=t2", "", false,
       {started_for_dump, started_again, torn}, 1},
      {"a state the engine does not give", "state=exited", "", true,
       {started_for_dump,
        "Whether the database ran while its files were copied could not be told (docker inspect failed: Error: "
        "boom); the copy counts as taken from a running server.",
        torn},
       1},
  };
  // Not running when the dump asks; `compose ps -a` lists the container db-state names.
  fake_.script("compose-ps", R"(case "$*" in *--status*) ;; *) id=c0ffee; . "$dir/db-state"; echo "$id" ;; esac)");
  // Stopping the database replaces db-state with the case's after-stop text, so what the engine
  // says changes at the moment the dump stops it, not earlier.
  fake_.script("compose-stop", R"(cp "$dir/after-stop" "$dir/db-state")");
  // Acts only in the run that mounts own_db as its source, the copy of the database's files. The
  // text is appended, so values it does not mention, such as the id, remain as they were.
  fake_.script("run", R"(case "$*" in *source=own_db,*) [ -s "$dir/during-copy" ] && cat "$dir/during-copy" >> "$dir/db-state" ;; esac
echo 'sent 5 bytes')");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts from a stopped database again, since the round before left its own state
    // in the file.
    write_text(fake_.dir() / "db-state", "state=exited; started=t0; finished=t1\n");
    write_text(fake_.dir() / "after-stop", std::string(c.after_stop) + "\n");
    write_text(fake_.dir() / "during-copy", c.during_copy[0] != '\0' ? "\n" + std::string(c.during_copy) + "\n" : "");
    if (c.inspect_fails) write_text(fake_.dir() / "inspect-fails", "");
    // The inspections are counted per case, so the calls of the round before have to go first.
    fs::remove(fake_.dir() / "calls");
    // Each round gets a parent folder of its own. A backup folder's name is exact only to the
    // second, and two quick rounds could otherwise arrive at the same name.
    auto outcome = back_up_hub(BackupOptions{hub_, scratch_.path / fmt::format("into-{}", round++)}, [](BackupEvent) {});
    // Done before the assertions so that the failing inspection cannot carry over into the next
    // case.
    fs::remove(fake_.dir() / "inspect-fails");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->warnings, c.warnings);
    EXPECT_EQ(calls_starting({"inspect"}).size(), c.inspections) << "a server seen running needs no second look";
    auto manifest = read_backup_manifest(outcome->folder);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // The files are copied in every case, also when a server ran; only the warnings tell a restore
    // whether to use them.
    EXPECT_TRUE(manifest->contents.postgres_copied);
    EXPECT_EQ(manifest->contents.warnings, c.warnings);
  }
}

// While a restore of the hub stands unfinished, its data may be partly the restored backup's: a
// backup taken then says so first among its warnings and in its manifest.
TEST_F(BackupWithEngine, ABackupTakenWhileARestoreStandsUnfinishedSaysSo) {
  fake_.answer("compose-ps", "c0ffee\n");
  struct Case {
    const char* what;
    // Run when the case's turn comes, not when the table is built. The cases share one hub, so "no
    // restore" has to be first, and the unreadable record replaces the one written before it.
    std::function<void()> record;
    std::optional<records::ManifestRestore> restore;
    std::string note;  // empty when there is none
  };
  const Case cases[] = {
      {"no restore", [] {}, std::nullopt, ""},
      {"a restore from a backup",
       [&] {
         RestoreUnderWay record;
         record.backup = "/b/lab-backup-1";
         record.safety_copies = {"lab_before_restore_db_data"};
         // Inside a lambda ASSERT_TRUE returns from the lambda only. The failure is recorded, but
         // the test goes on with this case's backup.
         ASSERT_TRUE(record_restore_under_way(hub_, record));
       },
       records::ManifestRestore{"/b/lab-backup-1", {"lab_before_restore_db_data"}},
       "This backup was taken while a restore of the hub from /b/lab-backup-1 was unfinished: its data may be partly "
       "that backup's and partly what the hub held before."},
      {"a record that cannot be read", [&] { write_text(hub_ / ".zimbrel" / "restore.json", "{not json"); },
       records::ManifestRestore{std::nullopt, {}},
       "This backup was taken while a restore of the hub was unfinished (.zimbrel/restore.json that records it "
       "cannot be read): its data may be partly the restored backup's and partly what the hub held before."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.record();
    auto outcome = back_up_hub(BackupOptions{hub_, scratch_.path / fmt::format("into-{}", round++)}, [](BackupEvent) {});
    ASSERT_TRUE(outcome) << outcome.error().message();
    // Also protects the call to front() below. Even without a restore there is a warning here,
    // because the database's files were copied from a running server.
    ASSERT_FALSE(outcome->warnings.empty());
    if (c.note.empty()) {
      EXPECT_THAT(outcome->warnings, ::testing::Not(::testing::Contains(HasSubstr("was unfinished"))));
    } else {
      EXPECT_EQ(outcome->warnings.front(), c.note);
    }
    auto manifest = read_backup_manifest(outcome->folder);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Compared as optionals: without a restore the manifest must hold no entry at all, while a
    // record that cannot be read gives an entry with neither backup path nor copies.
    EXPECT_EQ(manifest->restore_cut_short, c.restore);
    EXPECT_EQ(manifest->contents.warnings, outcome->warnings);
  }
}

TEST_F(BackupWithEngine, AHubNamedByARelativeFolderIsRecordedByItsResolvedPath) {
  fake_.answer("compose-ps", "c0ffee\n");
  fs::create_directory_symlink(hub_, scratch_.path / "link");
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. It is put back right after the backup and
  // before the first assertion, which could otherwise end the test while later tests still run in
  // this folder.
  fs::current_path(scratch_.path);
  auto outcome = back_up_hub(BackupOptions{"link", "into"}, [](BackupEvent) {});
  fs::current_path(before);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The outcome's folder is as relative as the "into" that was passed in, so it has to be joined
  // to the scratch folder now that the current folder is the old one again.
  auto manifest = read_backup_manifest(scratch_.path / outcome->folder);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The manifest holds the path with the link resolved, so it still names the hub if the link or
  // the current folder changes later.
  EXPECT_EQ(manifest->hub.path, fs::canonical(hub_).string());
  EXPECT_TRUE(recorded_path_is_hub(manifest->hub.path, hub_));
  EXPECT_TRUE(recorded_path_is_hub(manifest->hub.path, scratch_.path / "link"));
  // Both sides end in "link", yet it does not match: what a relative path means depends on where
  // it was written down.
  EXPECT_FALSE(recorded_path_is_hub("link", scratch_.path / "link")) << "a relative path names no folder";
  EXPECT_FALSE(recorded_path_is_hub(manifest->hub.path, scratch_.path));
}

// A backup that fails early joins the image inspection it started before it returns, so that the
// caller may release its inspections at once: the inspection is still running when each step fails.
// The folder it had made goes, and its error says so.
TEST_F(BackupWithEngine, AnEarlyFailureJoinsTheInspectionItStarted) {
  // The pause keeps the inspection running while the dump or the copy fails, and the marker file
  // is written last. Its presence after the backup therefore means that the inspection ran to its
  // end.
  fake_.script("image-inspect-yormund_pimsel_8", R"(sleep 1; printf '['; i=2; while [ "$i" -lt "$#" ]; do
  [ "$i" -gt 2 ] && printf ','; printf '{"Id":"sha256:%s"}' "$i"; i=$((i + 1)); done; echo ']'
touch "$FAKE_ENGINE_DIR/inspected")");
  fake_.answer("compose-ps", "c0ffee\n");
  // Puts the given shell command in the place of pg_dumpall's answer; the readiness and version
  // questions keep succeeding, so the backup gets as far as the dump.
  const auto dump_answers = [&](const char* dump) {
    fake_.script("compose-exec", fmt::format(R"(case "$*" in
  *pg_isready*) exit 0 ;;
  *"postgres --version"*) echo 'postgres (PostgreSQL) 16.4' ;;
  *pg_dumpall*) {} ;;
  *) exit 5 ;;
esac)",
                                             dump));
  };
  struct Case {
    const char* step;
    std::function<void()> fail;
    const char* says;
  };
  const Case cases[] = {
      {"the dump", [&] { dump_answers("echo 'pg_dumpall: no space left' >&2; exit 3"); }, "pg_dumpall: no space left"},
      {"a copy",
       [&] {
         // The case before left a dump that fails. It has to work again here, or the backup would
         // end before it reaches a copy.
         dump_answers("printf 'CREATE TABLE t ();\\n'");
         fake_.answer("run", "", "rsync: connection refused\n", 12);
       },
       "rsync: connection refused"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    c.fail();
    // Left over from the round before, the marker would make the check below pass without any
    // waiting.
    fs::remove(fake_.dir() / "inspected");
    // Held by pointer so that the test can destroy it right after the backup returns, the moment
    // at which a caller is allowed to.
    auto inspections = std::make_unique<ImageInspections>();
    const fs::path into = scratch_.path / fmt::format("into-{}", round++);
    auto outcome = back_up_hub(BackupOptions{hub_, into, inspections.get()}, [](BackupEvent) {});
    ASSERT_FALSE(outcome);
    EXPECT_THAT(failure_of_unfinished(outcome.error()), HasSubstr(c.says));
    EXPECT_TRUE(fs::exists(fake_.dir() / "inspected")) << "the backup returned with its inspection still running";
    // An inspection thread still running would now use a destroyed object, which is why
    // back_up_hub has to join it on every way out, failures included.
    inspections.reset();
    // The folder passed in stays; only the dated backup folder made inside it is removed.
    ASSERT_TRUE(fs::is_directory(into));
    EXPECT_TRUE(fs::is_empty(into)) << "nothing of the unfinished backup is left";
    const std::string message = outcome.error().message();
    // The folder's name goes on with the time of the backup, which the test does not know, so the
    // message is checked by its beginning here and its end below.
    EXPECT_THAT(message, ::testing::StartsWith(failure_of_unfinished(outcome.error()) +
                                               "; the unfinished backup folder " + (into / "lab-backup-").string()));
    EXPECT_THAT(message, ::testing::EndsWith(" was removed"));
  }
}

TEST_F(BackupWithEngine, AMissingVolumeIsSkippedAndAFailedCopyEndsTheBackup) {
  fake_.answer("compose-ps", "c0ffee\n");
  // The third argument of `volume inspect` is the volume's name. Only own_db is missing, so the
  // database's copy is skipped and the object storage's copy goes ahead, then fails with code 12.
  fake_.script("volume", R"([ "$3" = own_db ] && exit 1; exit 0)");
  fake_.answer("run", "", "rsync: connection refused\n", 12);
  auto outcome = back_up();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().message(), HasSubstr("rsync: connection refused"));
  const auto lines = events_text();
  // The text names the volume as the profile does, not own_db, the name by which the engine was
  // asked.
  EXPECT_THAT(lines, ::testing::Contains(fmt::format("skipped postgres: the volume `{}` does not exist yet \u2014 the "
                                                     "hub has never been started",
                                                     config_.db.volume_name)));
  // The error line is the last event, so no manifest step was begun after the failed copy.
  EXPECT_EQ(lines.back(), "minio: rsync: connection refused");
  for (const auto& entry : fs::directory_iterator(scratch_.path / "into")) {
    EXPECT_FALSE(fs::exists(entry.path() / "manifest.json")) << "no manifest after a failed copy";
  }
}

// rsync ends with code 24 when files vanish from a running store as it copies, as the database's
// own temporary files do; any other failure says how far the copy came and why, not every state.
TEST_F(BackupWithEngine, FilesVanishingFromARunningStoreAreNoFailureAndAFailureSaysItsLastState) {
  fake_.answer("compose-ps", "c0ffee\n");
  // rsync redraws its progress with carriage returns, so one line of output holds three states.
  // Only the third, at 100%, may appear in the failure message further down.
  const std::string states = "   1,024   0%  1.00MB/s  0:00:00\r   2,048  50%  1.00MB/s  0:00:00\r"
                             "   4,096 100%  1.00MB/s  0:00:00 (xfr#2, to-chk=0/3)\n";
  // Both stores are copied with this answer, code 24 included, and the backup still succeeds. The
  // message about the vanished file is passed on as an event.
  fake_.answer("run", states, "file has vanished: \"/source/global/pg_internal.init\"\n", 24);
  auto outcome = back_up();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(events_text(), ::testing::Contains("postgres: file has vanished: \"/source/global/pg_internal.init\""));

  fake_.answer("run", states, "rsync: write failed: No space left on device (28)\n", 11);
  auto failed = back_up();
  ASSERT_FALSE(failed);
  // The message joins the last progress state, without its leading blanks, and the text from
  // stderr. The states at 0% and 50% are left out.
  EXPECT_EQ(failure_of_unfinished(failed.error()),
            "rsync failed: 4,096 100%  1.00MB/s  0:00:00 (xfr#2, to-chk=0/3)\nrsync: write failed: No space left on "
            "device (28)");
}

// The names are asked of compose again exactly when a file compose reads has changed, or when the
// last run failed.
TEST(VolumeNamesMemo, AsksComposeAgainOnlyWhenWhatItReadsChanges) {
  testing::FakeEngine fake;
  testing::ScratchFolder folder;
  // Prints whatever config.json holds at the time of the call, so a changed answer can be noticed
  // only by a new run. The file `fails` turns a run into a failure without output.
  fake.script("compose-config", R"([ -e "$dir/fails" ] && exit 1; cat "$dir/config.json")");
  const auto config = [&](const std::string& name) {
    std::ofstream(fake.dir() / "config.json") << R"({"volumes":{"db_data":{"name":")" << name << R"("}}})";
  };
  const auto write = [&](const char* name, const char* text) { std::ofstream(folder.path / name) << text; };
  write("docker-compose.yaml", "services: {}\n");
  config("first");
  // One change and what must follow from it. The steps build on each other, as the folder and the
  // memo are kept throughout.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool asks;
    std::string name;  // the answer for db_data; empty when none
  };
  // Where compose should not be asked, its answer is set to "unseen" beforehand, so a needless run
  // would show in the name as well as in the count. The failing run replaces "A=1" with "A=2" in
  // .env, a change that leaves the file's size the same. The step after it changes no file compose
  // reads, so only the failure explains the new question.
  const std::vector<Step> steps = {
      {"the first question", [] {}, true, "first"},
      {"nothing changed", [&] { config("unseen"); }, false, "first"},
      {"the compose file", [&] { write("docker-compose.yaml", "services: {}\nvolumes: {}\n"); }, true, "unseen"},
      {"a new env file", [&] { config("mesh"); write("mesh.env", "KEY=1\n"); }, true, "mesh"},
      {"the env file", [&] { config("dotenv"); write(".env", "A=1\n"); }, true, "dotenv"},
      {"an override file", [&] { config("override"); write("compose.override.yaml", "services: {}\n"); }, true, "override"},
      {"a file compose does not read", [&] { config("unseen"); write("notes.txt", "x\n"); }, false, "override"},
      {"a failing run", [&] { write(".env", "A=2\n"); std::ofstream(fake.dir() / "fails"); }, true, ""},
      {"after a failure", [&] { fs::remove(fake.dir() / "fails"); config("back"); }, true, "back"},
  };
  // One memo for all the steps; a new one for each step would have nothing remembered and would
  // ask every time.
  VolumeNamesMemo memo(folder.path);
  std::size_t runs = 0;
  for (const auto& step : steps) {
    step.change();
    const auto names = memo.names();
    // Also holds for the failing run: the memo still hands out names, but without db_data among
    // them, which the next check reads as an empty text.
    ASSERT_TRUE(names) << step.what;
    const auto found = names->find("db_data");
    EXPECT_EQ(found == names->end() ? std::string() : found->second, step.name) << step.what;
    const std::size_t now = fake.calls().size();
    // The fake's log keeps growing, so the calls of this step are the difference from the count
    // after the step before.
    EXPECT_EQ(now - runs, step.asks ? 1u : 0u) << step.what;
    runs = now;
  }
}

TEST(CopyOutput, ProgressPiecesAndErrorLines) {
  StreamCollection out;
  // One line with two states, split at the carriage return. Blanks at the end of a piece are
  // dropped and those at its start are kept.
  collect_copy_stdout_line(out, "   1,024  10%  \r   2,048  20%   ");
  // Pieces that hold only blanks add nothing, neither to the lines nor to the text.
  collect_copy_stdout_line(out, "\r  \r ");
  collect_copy_stdout_line(out, "sent 5 bytes");
  EXPECT_THAT(out.lines, ElementsAre("   1,024  10%", "   2,048  20%", "sent 5 bytes"));
  EXPECT_EQ(out.text, "   1,024  10%\n   2,048  20%\nsent 5 bytes\n");
  // The byte 0xff does not occur in valid UTF-8. From this line on the collection takes nothing
  // more, so the well-formed "after" is left out as well.
  collect_copy_stdout_line(out, "bad \xff byte");
  collect_copy_stdout_line(out, "after");
  EXPECT_EQ(out.lines.size(), 3u) << "a line that is not UTF-8 ends the stream";

  StreamCollection err;
  collect_copy_stderr_line(err, "  ");
  // Unlike progress pieces, a line from stderr keeps the blanks at its end; only a line that is
  // blank throughout is dropped.
  collect_copy_stderr_line(err, "rsync: error  ");
  EXPECT_THAT(err.lines, ElementsAre("rsync: error  "));
}

// The copy's progress reaches the caller while the copy runs: this child goes on (and succeeds)
// only once the test has been told of its first state.
TEST(CopyOutput, EachPieceIsReportedAsItArrives) {
  testing::ScratchFolder scratch;
  const fs::path seen = scratch.path / "seen";
  // The child prints its first state and waits for the file named in $1, looking up to 400 times
  // with 0.05 s between, about 20 s. If the file does not appear it ends with 9, so a report held
  // back until the child's end makes the test fail and not hang.
  platform::Command command("/bin/sh",
                            {"-c",
                             "printf '  10 50%%  \\r'; i=0; while [ ! -e \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; "
                             "i=$((i+1)); done; [ -e \"$1\" ] || exit 9; printf '  20 100%%\\r\\n'; echo 'rsync: note' >&2",
                             "sh", seen.string()});
  std::vector<std::string> events;
  auto output = run_backup_child(std::move(command), "postgres", [&](BackupEvent event) {
    const auto& line = std::get<backup_event::Line>(event);
    if (line.text.ends_with("it is stopped after that.")) return;  // how long the run may take
    events.push_back(fmt::format("{} {} {}", line.name, line.kind, line.text));
    // Releases the child. This runs only if the piece was reported before any newline arrived,
    // because the first printf ends with a carriage return.
    if (line.text == "  10 50%") std::ofstream(seen).put('x');
  });
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->status, platform::ExitStatus::exited(0)) << "the first state came only after the child ended";
  // The two streams are read as they come, so only each stream's own order is fixed.
  std::vector<std::string> out_events;
  std::vector<std::string> err_events;
  // The number after the name tells the streams apart: 0 for stdout and 1 for stderr.
  for (const auto& event : events) (event.starts_with("postgres 0 ") ? out_events : err_events).push_back(event);
  EXPECT_THAT(out_events, ElementsAre("postgres 0   10 50%", "postgres 0   20 100%"));
  EXPECT_THAT(err_events, ElementsAre("postgres 1 rsync: note"));
  // The last state ends in a carriage return and a newline. The blank piece between the two is
  // dropped, so it leaves no empty line in the text.
  EXPECT_EQ(output->stdout_text, "  10 50%\n  20 100%\n");
  EXPECT_EQ(output->stderr_text, "rsync: note\n");
}

// A copy child that cannot be started names the engine as "docker", whichever command it ran.
TEST(CopyOutput, AnEngineThatCannotBeStartedIsDocker) {
  testing::ScratchFolder scratch;
  fs::create_directories(scratch.path / "from");
  fs::create_directories(scratch.path / "to");
  // Sets the remembered engine to a path where no program exists, so that starting the child
  // itself fails and no real engine on the machine is used.
  remember_engine(EngineChoice{(scratch.path / "no-engine-here").string(), EngineKind::docker});
  auto copied = copy_volume({StoreMount::Kind::Folder, (scratch.path / "from").string()},
                            {StoreMount::Kind::Folder, (scratch.path / "to").string()}, "postgres",
                            [](BackupEvent) {});
  // The remembered engine is shared by the whole process. It is forgotten before the assertions,
  // so that a failing one cannot leave the missing program to later tests.
  forget_engine();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "docker could not be run: No such file or directory");
}

TEST(CopyOutput, MountsCannotGainFields) {
  // A mount option is a list of fields separated by commas. Written as it stands, this path would
  // add a field "readonly=false", so the whole field is put in quotes and the quote inside it is
  // doubled.
  const StoreMount odd{StoreMount::Kind::Folder, "/srv/a,readonly=false,\"b"};
  EXPECT_EQ(mount_option(odd, "/target", false), "type=bind,\"source=/srv/a,readonly=false,\"\"b\",target=/target");
  // A plain name needs no quotes, and the last argument adds "ro", which keeps the copy from
  // writing to its source.
  EXPECT_EQ(mount_option({StoreMount::Kind::Volume, "hub_db_data"}, "/source", true),
            "type=volume,source=hub_db_data,target=/source,ro");
  const auto args = copy_volume_args({StoreMount::Kind::Volume, "v"}, {StoreMount::Kind::Folder, "/b/postgres/data"},
                                     CopyRules{true, false, false, std::nullopt});
  // The slash at the end of "/source/" makes rsync copy the folder's contents; without it a folder
  // named "source" would appear inside the target.
  EXPECT_THAT(args, ElementsAre("run", "--rm", "--mount", "type=volume,source=v,target=/source,ro", "--mount",
                                "type=bind,source=/b/postgres/data,target=/target", "--entrypoint", "rsync",
                                "instrumentisto/rsync-ssh:alpine", "-a", "--delete", "--info=progress2",
                                "--no-inc-recursive", "--chmod=go-rwx", "/source/", "/target/"));
  // A copy made for a hub carries the hub's mark, and beside it the folder it was made for.
  const auto marked = copy_volume_args({StoreMount::Kind::Volume, "v"}, {StoreMount::Kind::Volume, "w"},
                                       CopyRules{false, false, false, std::string(32, 'c'), "/srv/lab"});
  // Only the first six arguments are compared: the labels have to stand right after "run --rm",
  // since options placed after the image name would go to rsync and not to the engine.
  EXPECT_THAT(std::vector<std::string>(marked.begin(), marked.begin() + 6),
              ElementsAre("run", "--rm", "--label", "zimbrel.hub=" + std::string(32, 'c'), "--label",
                          "zimbrel.folder=/srv/lab"));
}

}  // namespace
}  // namespace zimbrel::core
