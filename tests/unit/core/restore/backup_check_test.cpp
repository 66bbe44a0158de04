/*
 * Checks what is examined before a restore, from two sides. The Findings fixture describes a hub
 * and a backup in memory and lets restore_findings turn their differences into problems and
 * warnings, while the BackupFolder fixture makes a real folder on disk for the functions that read
 * one. In the first, a test changes config_ or the manifest and then calls find(), which derives
 * the service comparison from both anew. find() does not empty the problem and warning lists, so a
 * test that calls it again clears the lists it goes on to check.
 */
#include "core/restore/backup_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Starts from a hub with two running services and a complete backup folder, but with no service in
// the manifest yet; back_up() adds those one at a time.
class Findings : public testing::Test {
 protected:
  Findings() {
    // The default hub's services are switched off first, so that the enabled names come down to
    // the two set up below.
    for (auto& [name, block] : config_.services) block.enabled = false;
    for (const char* name : {"pimsel", "wendle"}) {
      auto& block = hub_service_by_name_mut(config_, name);
      block.enabled = true;
      block.host = name;
      block.image = std::string("yormund/") + name + ":2";
      block.databases = {{"main", std::string(name) + "_main"}};
    }
    // The database user agrees on both sides and same_hub is set, so the starting state has no
    // such mismatch to report.
    config_.db.postgres_user = "hub";
    check_.manifest.postgres.user = "hub";
    check_.same_hub = true;
    check_.contents = {true, true, true, {}};
  }

  // Host and image repeat what the constructor gives an enabled service, so a service added here
  // matches the hub's own entry unless the test changes one of them.
  void back_up(std::string_view id, std::vector<std::string> databases) {
    records::ManifestService service;
    service.id = records::intern_service_name(id);
    service.host = std::string(id);
    service.image = "yormund/" + std::string(id) + ":2";
    service.databases = std::move(databases);
    check_.manifest.services.push_back(service);
  }

  void find(RestoreRequest request = {}, FindingFacts facts = {}) {
    check_.services = compare_backed_up_services(check_.manifest.services, enabled_service_names(config_), config_,
                                                 [](std::string_view) { return std::nullopt; });
    // Rebuilt on each call: if the list were kept, pimsel would still count as lacking a backup
    // after a test had called back_up() for it between two calls.
    check_.without_backup.clear();
    for (const auto& name : enabled_service_names(config_)) {
      const bool backed = std::any_of(check_.manifest.services.begin(), check_.manifest.services.end(),
                                      [&](const records::ManifestService& s) { return s.id == name; });
      if (!backed) check_.without_backup.push_back(name);
    }
    restore_findings(check_, config_, request, facts);
  }

  records::HubConfig config_ = build_hub_config(default_hub_options());
  BackupCheck check_;
};

TEST_F(Findings, ABackupOfTheSameHubNeedsOnlyTheOtherStoreWarning) {
  back_up("pimsel", {"pimsel_main"});
  back_up("wendle", {"wendle_main"});
  // As the cases in this fixture show, the three flags are, in order, a raw copy instead of a dump
  // replay, the database, and the object storage. This request takes the database alone, hence the
  // warning about the storage.
  find(RestoreRequest{{}, {}, false, true, false});
  EXPECT_THAT(check_.problems, IsEmpty());
  EXPECT_THAT(check_.warnings, ElementsAre(HasSubstr("the object storage is being left as it is")));
}

TEST_F(Findings, RefusesServicesThisHubDoesNotRun) {
  back_up("pimsel", {"pimsel_main"});
  back_up("wendle", {"wendle_main"});
  // Must come before find(), which reads the enabled names at that moment. wendle is then in the
  // manifest but not among the running services, and that is a problem, not a warning.
  hub_service_by_name_mut(config_, "wendle").enabled = false;
  find();
  EXPECT_THAT(check_.problems,
              ElementsAre("the backup holds data for wendle, which this hub does not run \u2014 its database would be "
                          "restored with nothing to serve it"));
}

TEST_F(Findings, NamesTheServicesWithoutDataAsItOrThey) {
  find();
  EXPECT_THAT(check_.warnings, testing::Contains("the backup holds no data for pimsel, wendle \u2014 they will keep the "
                                                 "data they has now, while every other service is replaced from the "
                                                 "backup"));
  // Emptied so that the check below sees what the second find() adds, now that wendle alone is
  // without data.
  check_.warnings.clear();
  back_up("pimsel", {"pimsel_main"});
  find();
  EXPECT_THAT(check_.warnings, testing::Contains(HasSubstr("the backup holds no data for wendle \u2014 it will keep the "
                                                           "data it has now")));
}

TEST_F(Findings, SelectionAndMajors) {
  struct Case {
    const char* what;
    RestoreRequest request;
    // The facts are, in order, the major version the backup comes from, the hub's own major, and
    // the reason the dump cannot be replayed, if there is one.
    FindingFacts facts;
    // The flags stand for the dump, the raw data and the object storage, followed by the paths
    // found to be symbolic links.
    BackupFolderContents contents;
    std::vector<std::string> manifest_warnings;
    const char* problem;  // empty: none
  };
  const BackupFolderContents all{true, true, true, {}};
  // A default request replays the dump and restores the object storage, so lacking either one is a
  // problem. A dump from 17 is refused on 15, while one from 14 passes; a raw copy needs equal
  // majors, and even 16 to 16 is refused when the manifest says the server was running. The last
  // case shows that a linked dump does not matter when the dump is not asked for.
  const Case cases[] = {
      {"nothing selected", {{}, {}, false, false, false}, {}, all, {}, "nothing was selected to restore"},
      {"no dump", {}, {}, {false, true, true, {}}, {}, "the backup holds no postgres/dump.sql to replay"},
      {"no data for a raw copy", {{}, {}, true, true, true}, {}, {true, false, true, {}}, {},
       "the backup holds no postgres/data to copy back"},
      {"no object storage", {}, {}, {true, true, false, {}}, {}, "the backup holds no minio/data to copy back"},
      {"a raw copy across majors", {{}, {}, true, true, true}, {16, 17, {}}, all, {},
       "a raw copy of PGDATA from Postgres 16 cannot be started by Postgres 17 \u2014 replay the dump instead"},
      {"a raw copy of a running server", {{}, {}, true, true, true}, {16, 16, {}}, all,
       {std::string(kCopiedFromRunningServer)}, "postgres/data was copied from a running server and may be torn"},
      {"a dump from a newer major", {}, {17, 15, {}}, all, {},
       "the dump was written by Postgres 17, and this hub runs Postgres 15"},
      {"a dump from an older major", {}, {14, 15, {}}, all, {}, ""},
      {"a dump that runs psql commands", {}, {15, 15, "line 3: `\\!` is a psql command"}, all, {},
       "postgres/dump.sql cannot be replayed safely: line 3: `\\!` is a psql command"},
      {"a linked object storage", {}, {}, {true, true, false, {"minio/data"}}, {},
       "minio/data in the backup is a symbolic link"},
      {"a linked dump, object storage only", {{}, {}, false, false, true}, {}, {false, true, true, {"postgres/dump.sql"}},
       {}, ""},
  };
  for (const auto& c : cases) {
    check_.problems.clear();
    check_.warnings.clear();
    check_.contents = c.contents;
    check_.manifest.contents.warnings = c.manifest_warnings;
    find(c.request, c.facts);
    // A case without a problem text demands an empty list; the others accept further problems
    // beside the one they name.
    if (std::string(c.problem).empty()) {
      EXPECT_THAT(check_.problems, IsEmpty()) << c.what;
    } else {
      EXPECT_THAT(check_.problems, testing::Contains(HasSubstr(c.problem))) << c.what;
    }
  }
}

TEST_F(Findings, RawCopyWithUnreadableMajorsOnlyWarns) {
  // With the hub's major unknown the two cannot be compared, so the raw copy is let through with a
  // warning instead of being refused.
  find(RestoreRequest{{}, {}, true, true, true}, FindingFacts{16, std::nullopt, {}});
  EXPECT_THAT(check_.problems, IsEmpty());
  EXPECT_THAT(check_.warnings, testing::Contains("the Postgres versions on the two sides could not both be read; a raw "
                                                 "copy only works into the same major"));
}

TEST(ServerMajor, FirstWordThatReadsAsANumber) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> major;
  };
  // The major is the part before the first dot of the first word that reads as a number. Brackets
  // around it are skipped, so "(17.1)" gives 17, and a lone sign is not a number, so "+ - 9.6"
  // goes on to 9. 4294967296 is one more than 32 bits hold and gives no value instead of wrapping
  // to 0.
  const Case cases[] = {
      {"postgres (PostgreSQL) 16.4 (Debian 16.4-1.pgdg120+2)", 16},
      {"postgres (PostgreSQL) 15.14", 15},
      {"(17.1)", 17},
      {"version + - 9.6", 9},
      {"postgres (PostgreSQL) devel", std::nullopt},
      {"4294967296.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_major(c.text), c.major) << c.text;
}

class BackupFolder : public testing::Test {
 protected:
  BackupFolder() {
    fs::create_directories(root_ / "postgres" / "data");
    fs::create_directories(root_ / "minio" / "data");
    std::ofstream(root_ / "postgres" / "dump.sql") << "SELECT 1;\n";
    std::ofstream(root_ / "postgres" / "data" / "PG_VERSION") << "15\n";
  }
  // Removes the parent, not just root_, so that whatever a test puts beside the backup goes too.
  ~BackupFolder() override { fs::remove_all(root_.parent_path()); }
  // The process id keeps test processes running at the same time apart, and the extra level "b"
  // leaves room next to the backup for files that are not part of it.
  fs::path root_ = fs::temp_directory_path() / ("zimbrel-backup-folder-" + std::to_string(::getpid())) / "b";
};

TEST_F(BackupFolder, SeesWhatIsThereWithoutFollowingLinks) {
  EXPECT_EQ(backup_folder_contents(root_), (BackupFolderContents{true, true, true, {}}));
  EXPECT_EQ(backup_data_major(root_), 15u);

  // The link targets exist and are of the right kind, a directory and a regular file, so a check
  // that followed links would report both parts as present.
  const fs::path outside = root_.parent_path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "PG_VERSION") << "15\n";
  // The real entry has to go before a link can take its name.
  fs::remove_all(root_ / "minio" / "data");
  fs::create_directory_symlink(outside, root_ / "minio" / "data");
  fs::remove(root_ / "postgres" / "dump.sql");
  fs::create_symlink(outside / "PG_VERSION", root_ / "postgres" / "dump.sql");
  const auto contents = backup_folder_contents(root_);
  EXPECT_FALSE(contents.dump);
  EXPECT_FALSE(contents.object_storage);
  EXPECT_TRUE(contents.data);
  // The order counts here: the dump's link is listed before the object storage's.
  EXPECT_THAT(contents.links, ElementsAre("postgres/dump.sql", "minio/data"));
}

TEST_F(BackupFolder, AManifestMustBeAFileOfFormatOne) {
  EXPECT_EQ(read_backup_manifest(root_).error().message(),
            root_.string() + " holds no manifest.json \u2014 not a Zimbrel backup");
  // A directory of that name is answered like a missing manifest.
  fs::create_directory(root_ / "manifest.json");
  EXPECT_THAT(read_backup_manifest(root_).error().message(), HasSubstr("holds no manifest.json"));
  // The directory must go first, or the stream below could not open the path as a file. Once a
  // file is there, the message changes from a missing manifest to an unreadable one.
  fs::remove(root_ / "manifest.json");
  std::ofstream(root_ / "manifest.json") << "{\"format\": 2}";
  EXPECT_THAT(read_backup_manifest(root_).error().message(), HasSubstr("the manifest could not be read"));
}

TEST_F(BackupFolder, AManifestThatIsNotUtf8OrTooLargeIsRefusedAndLeftAsItIs) {
  const fs::path file = root_ / "manifest.json";
  // Ends inside the open warnings array, so that a test adds one string and the closing brackets.
  const std::string head =
      R"({"format":1,"zimbrel_version":"0.20.0","taken_at":1765000000,"storage":"docker-volumes",)"
      R"("hub":{"identifier":null,"coord_server":"https://coord.example","project":"alpha","path":"/srv/alpha"},)"
      R"("services":[],)"
      R"("infrastructure":[],"postgres":{"user":"molvane","server_version":"16.4"},)"
      R"("contents":{"dumped":true,"postgres_copied":false,"minio_copied":false,"deployment_files":[],"warnings":[)";
  // Accepted first, which shows that the refusal below comes from the one odd byte and not from a
  // field the manifest lacks.
  std::ofstream(file, std::ios::binary) << head << "\"fine\"]}}";
  const auto fine = read_backup_manifest(root_);
  ASSERT_TRUE(fine) << fine.error().message();

  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it, so the text is
  // invalid.
  const std::string odd = head + "\"caf\xE9\"]}}";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << odd;
  auto refused = read_backup_manifest(root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the manifest could not be read: " + file.string() + " is not UTF-8 text");
  std::ifstream kept(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), odd) << "the file is left as it was";

  // One byte over the limit. The odd byte is still in the file, yet the message is about the size,
  // so the size is judged before the text.
  fs::resize_file(file, kManifestFileLimit + 1);
  refused = read_backup_manifest(root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the manifest could not be read: " + file.string() +
                                           " is larger than 16 MiB, more than such a file ever holds");
}

}  // namespace
}  // namespace zimbrel::core
