// `backup` and `restore` run as the built program against the real engine and PostgreSQL: a hub's
// database and object storage survive a round trip byte for byte, and a restore refuses backups it
// cannot trust before it changes anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/files.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::entry_mode;
using ::testing::HasSubstr;
using ::testing::Not;

// Used for throwaway containers that look into a volume. Its entrypoint is replaced by sh, so the
// image only has to supply a shell and the usual file tools.
constexpr const char* kRsyncImage = "instrumentisto/rsync-ssh:alpine";

// One hub for the whole suite: bringing it up is the slow part.
// pimsel behind the gateway, with its database, cache and object storage.
std::string hub_profile(int port, const std::string& network) {
  StandinHub hub;
  hub.port = port;
  hub.network = network;
  // The file half of these tests works on the rustfs_data volume, so the hub needs its object
  // storage switched on.
  hub.object_storage = true;
  return standin_hub_profile(hub);
}

class BackupRestore : public ::testing::Test {
 protected:
  // Nothing is asserted here. Without a usable engine the pointers stay null, and a failed start
  // is stored as text; SetUp turns either into a failure of the test about to run. The network
  // name is derived from the project name, which keeps it apart from other hubs on the same
  // engine.
  static void SetUpTestSuite() {
    if (engine_problem()) return;
    box_ = new Sandbox();
    hub_ = new fs::path(box_->make_folder("harbour"));
    Sandbox::write_file(*hub_ / "hub_config.yaml", hub_profile(free_port(), "zimbrel-br-" + Sandbox::project_of(*hub_)));
    if (auto failed = start_standin_hub(*box_, *hub_)) setup_error_ = new std::string(std::move(*failed));
  }
  static void TearDownTestSuite() {
    // The copies must go first: their names come from project(), which reads hub_. With no engine
    // box_ is null, this step is skipped, and deleting the null pointers below does nothing.
    if (box_ != nullptr) remove_kept_copies();
    delete box_;
    delete hub_;
    delete setup_error_;
    box_ = nullptr;
    hub_ = nullptr;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    // The engine is checked before box_, because box_ is null exactly when the suite setup found
    // no engine. This way the failure gives the cause instead of a null pointer.
    if (auto problem = engine_problem()) FAIL() << *problem;
    ASSERT_NE(box_, nullptr);
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
  }

  // Blank lines are dropped: "a\n\nb\n" gives {"a", "b"}. Dumps compared through cluster_dump
  // therefore do not differ by empty lines alone.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  static std::string project() { return Sandbox::project_of(*hub_); }
  // The copies of replaced data that restores keep.
  static std::vector<std::string> kept_copies() {
    // The filter matches on part of a name, so the prefix is enough to find copies whatever a
    // restore appends to it.
    return lines(docker({"volume", "ls", "-q", "--filter", "name=" + project() + "_before_restore_"}).out);
  }
  static void remove_kept_copies() {
    for (const auto& volume : kept_copies()) docker({"volume", "rm", "-f", volume});
  }
  // Compose names a volume after its project and key, so key "db_data" in project "p" is the
  // volume "p_db_data".
  static std::string volume(const std::string& key) { return project() + "_" + key; }

  // ON_ERROR_STOP makes psql exit with an error at the first failing statement; without it ok()
  // would hold for a script that half failed. Reading the script from standard input sends the
  // statements one at a time, so CREATE DATABASE, which PostgreSQL refuses inside a transaction
  // block, can stand beside others.
  static RunResult sql(const std::string& statements, const std::string& database = "postgres") {
    RunOptions options;
    options.input = statements;
    return box_->compose(*hub_, {"exec", "-T", "db", "psql", "-v", "ON_ERROR_STOP=1", "-q", "-U", "postgres", "-d",
                                 database, "-f", "-"},
                         options);
  }
  // The whole cluster as pg_dumpall writes it, without the random keys of its lock lines.
  static std::string cluster_dump() {
    const RunResult dump = box_->compose(*hub_, {"exec", "-T", "db", "pg_dumpall", "-U", "postgres"});
    EXPECT_TRUE(dump.ok()) << dump.describe();
    std::string kept;
    for (const auto& line : lines(dump.out)) {
      // Those keys differ from one dump to the next, so two dumps of identical data would never
      // compare equal with these lines kept.
      if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
      kept += line + "\n";
    }
    return kept;
  }
  // A shell in a throwaway container with the volume at /v.
  static RunResult in_volume(const std::string& key, const std::string& script) {
    // The mount bypasses the hub's services, so files can be planted or inspected in a volume
    // directly. The container is removed when the script ends, and anything written outside /v
    // goes with it.
    return docker({"run", "--rm", "-v", volume(key) + ":/v", "--entrypoint", "sh", kRsyncImage, "-c", script});
  }
  static std::string volume_sums(const std::string& key) {
    // Sums are limited to the test's own folder, so files the object store keeps elsewhere do not
    // matter. Sorting fixes the order, and since a line holds both hash and relative path, a
    // changed, missing, renamed or extra file alters the text.
    const RunResult sums = in_volume(key, "cd /v/e2e && find . -type f | sort | xargs sha256sum");
    EXPECT_TRUE(sums.ok()) << sums.describe();
    return sums.out;
  }
  static RunResult backup(const fs::path& into) {
    // The command gets no hub argument; it runs inside the hub's folder and works on the hub
    // there. The same holds for restore below.
    RunOptions options = in_folder(*hub_);
    options.timeout = std::chrono::minutes(5);
    return box_->zimbrel({"backup", into.string()}, options);
  }
  static RunResult restore(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"restore"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options = in_folder(*hub_);
    options.timeout = std::chrono::minutes(8);
    return box_->zimbrel(args, options);
  }

  // Shared by the tests of the suite, which therefore see data and containers left by one another.
  // Each test has to set up the state it compares against and clear away the records and copies it
  // depends on.
  static Sandbox* box_;
  static fs::path* hub_;
  static std::string* setup_error_;
};

Sandbox* BackupRestore::box_ = nullptr;
fs::path* BackupRestore::hub_ = nullptr;
std::string* BackupRestore::setup_error_ = nullptr;

TEST_F(BackupRestore, RoundTripPutsBackTheDatabaseAndTheFilesExactly) {
  // A database and a role belong to the cluster and not to a single database, so the restore has
  // to replay a dump of the whole cluster to bring them back.
  ASSERT_TRUE(sql("CREATE DATABASE shop;\nCREATE ROLE clerk LOGIN PASSWORD 'counter';\n").ok());
  // The rows are chosen to be hard to carry: every third note is NULL, the others hold a tab, a
  // newline and backslashes, and raw is 16 bytes decoded from an md5. The function body contains
  // \! inside dollar quotes. The restore has to accept that as data, while the same characters
  // outside quotes are refused in RefusesBeforeChangingAnything.
  const RunResult filled = sql(
      "CREATE TABLE orders (id serial PRIMARY KEY, item text NOT NULL, note text, raw bytea);\n"
      "INSERT INTO orders (item, note, raw) SELECT 'item ' || n, CASE WHEN n % 3 = 0 THEN NULL ELSE E'tab\\there\\nnewline \\\\ and \\\\! bang' END, "
      "decode(md5(n::text), 'hex') FROM generate_series(1, 5000) AS n;\n"
      "GRANT SELECT ON orders TO clerk;\n"
      "CREATE FUNCTION shout(t text) RETURNS text LANGUAGE sql AS $$ SELECT upper(t) || '\\!' $$;\n",
      "shop");
  ASSERT_TRUE(filled.ok()) << filled.describe();
  const RunResult files = in_volume("rustfs_data",
                                    "mkdir -p /v/e2e/deep && printf 'first\\n' > /v/e2e/a.txt && "
                                    "head -c 300000 /dev/urandom > /v/e2e/deep/blob.bin");
  ASSERT_TRUE(files.ok()) << files.describe();
  const std::string dump_before = cluster_dump();
  const std::string sums_before = volume_sums("rustfs_data");
  // Both baselines must contain what was just created. Otherwise the equalities at the end could
  // hold for two dumps that both lack it.
  ASSERT_THAT(dump_before, HasSubstr("CREATE ROLE clerk"));
  ASSERT_THAT(sums_before, HasSubstr("./deep/blob.bin"));

  const fs::path into = box_->root() / "backups";
  const RunResult taken = backup(into);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  const auto written = lines(taken.out);
  // The path stands alone on standard output so that a script can capture it; progress and the
  // success mark are expected on standard error.
  ASSERT_EQ(written.size(), 1u) << "standard output holds the backup folder alone: " << taken.out;
  const fs::path folder = written.front();
  EXPECT_EQ(folder.parent_path(), into);
  EXPECT_THAT(folder.filename().string(), ::testing::StartsWith(project() + "-backup-"));
  EXPECT_THAT(taken.err, HasSubstr("  \u2713 Backup written to " + folder.string() + "\n"));
  EXPECT_THAT(taken.err, HasSubstr("Wrote postgres/dump.sql ("));
  // A cluster dump includes role passwords in hashed form, and the config is copied along with it,
  // so the folder and the files in it must be closed to other users.
  EXPECT_EQ(entry_mode(folder), 0700u);
  for (const char* file : {"manifest.json", "postgres/dump.sql", "deployment/hub_config.yaml"}) {
    EXPECT_EQ(entry_mode(folder / file), 0600u) << file;
  }
  const std::string manifest = slurp(folder / "manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"dumped\": true"));
  EXPECT_THAT(manifest, HasSubstr("\"minio_copied\": true"));

  // A second backup in the same second never writes into the first one's folder.
  const RunResult again = backup(into);
  ASSERT_TRUE(again.ok()) << again.describe();
  // Comparing the names is enough: a folder reused for the second backup would print the same path
  // twice.
  EXPECT_NE(lines(again.out).front(), folder.string());

  // Wreck the data.
  ASSERT_TRUE(sql("DROP TABLE orders;\nDROP FUNCTION shout(text);\n", "shop").ok());
  // The role can go only after the table: PostgreSQL refuses to drop a role that still holds
  // privileges, and clerk was granted SELECT on orders.
  ASSERT_TRUE(sql("DROP ROLE clerk;\n").ok());
  // Three kinds of damage are made: a file removed, one altered and one added. The last catches a
  // restore that copies files over the old ones without clearing what the backup does not have.
  ASSERT_TRUE(in_volume("rustfs_data", "rm -rf /v/e2e/deep && printf 'changed\\n' > /v/e2e/a.txt && "
                                       "printf 'stray\\n' > /v/e2e/stray.txt").ok());
  // Shows that the damage is visible to the comparison, so the equality after the restore means
  // something was put back.
  ASSERT_NE(cluster_dump(), dump_before);

  const RunResult restored = restore({folder.string(), "--yes"});
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("Keeping a copy of the data this restore replaces"));
  EXPECT_THAT(restored.err, HasSubstr("Replayed "));
  EXPECT_THAT(restored.err, HasSubstr("  \u2713 Restored, and all "));
  EXPECT_EQ(cluster_dump(), dump_before);
  EXPECT_EQ(volume_sums("rustfs_data"), sums_before) << "the stray file is gone and every file is as it was";
  EXPECT_TRUE(lines(docker({"volume", "ls", "-q", "--filter", "name=" + project() + "_before_restore_"}).out).empty())
      << "the copy of the replaced data goes once the restore has succeeded";
}

// Makes a copy of a fresh backup that the test may spoil.
fs::path spoilable_backup(const fs::path& into, const RunResult& taken) {
  // The backup's standard output starts with its folder, and that path is returned. When nothing
  // was printed the path is empty, which callers must check before building file names from it.
  EXPECT_TRUE(taken.ok()) << taken.describe();
  std::istringstream out(taken.out);
  std::string folder;
  std::getline(out, folder);
  (void)into;
  return folder;
}

TEST_F(BackupRestore, RefusesBeforeChangingAnything) {
  ASSERT_TRUE(sql("CREATE TABLE IF NOT EXISTS keep_me (v int);\nINSERT INTO keep_me VALUES (42);\n").ok());
  const fs::path into = box_->root() / "refusals";
  const fs::path folder = spoilable_backup(into, backup(into));
  ASSERT_FALSE(folder.empty());
  const std::string manifest = slurp(folder / "manifest.json");
  // Row 43 is added after the backup was taken, so the hub differs from it. A restore that went
  // ahead would lose the row, and the dump comparison at the end would show it.
  ASSERT_TRUE(sql("INSERT INTO keep_me VALUES (43);\n").ok());
  const std::string dump_before = cluster_dump();
  // Container IDs are compared because a stopped container leaves this list and a recreated one
  // gets a new ID.
  const std::string containers_before = docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project()}).out;

  // One way to spoil the backup, how to undo it, and the refusal it must bring. The cases share a
  // single backup folder, so mend has to undo its spoil fully or the next case would be refused
  // for the wrong reason.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::vector<std::string> extra;
    const char* refusal;
  };
  const fs::path outside = box_->root() / "outside";
  // The target of the planted link. It starts empty and must end empty, which shows that nothing
  // was written through the link.
  fs::create_directories(outside / "data");
  const std::string dump = slurp(folder / "postgres" / "dump.sql");
  const Case cases[] = {
      {"a folder that is not a backup", [] {}, [] {}, {(box_->root()).string()},
       "holds no manifest.json \u2014 not a Zimbrel backup"},
      {"a dump from a newer major",
       [&] {
         std::string newer = manifest;
         const auto at = newer.find("\"server_version\": \"");
         // The searched text is 19 characters long, so at + 19 is the first character of the
         // version and the next quote closes it. With at = 100 and that quote at 145, 46
         // characters are replaced, from the key through the closing quote, and the JSON stays
         // valid.
         newer.replace(at, newer.find('"', at + 19) - at + 1, "\"server_version\": \"postgres (PostgreSQL) 99.1\"");
         Sandbox::write_file(folder / "manifest.json", newer);
       },
       [&] { Sandbox::write_file(folder / "manifest.json", manifest); }, {folder.string()},
       "the dump was written by Postgres 99, and this hub runs Postgres 15"},
      {"object storage that is a link to elsewhere",
       [&] {
         // The real folder is moved aside, not deleted, so that it can be moved back afterwards.
         fs::rename(folder / "minio" / "data", folder / "minio" / "kept");
         fs::create_directory_symlink(outside / "data", folder / "minio" / "data");
       },
       [&] {
         // Removing the link leaves its target alone, and it must happen first because the link
         // occupies the name the real folder returns to.
         fs::remove(folder / "minio" / "data");
         fs::rename(folder / "minio" / "kept", folder / "minio" / "data");
       },
       {folder.string()}, "minio/data in the backup is a symbolic link"},
      {"a dump that runs a shell",
       [&] { Sandbox::write_file(folder / "postgres" / "dump.sql", dump + "\\! touch /tmp/zimbrel-pwned\nSELECT 1;\n"); },
       [&] { Sandbox::write_file(folder / "postgres" / "dump.sql", dump); }, {folder.string()},
       "postgres/dump.sql cannot be replayed safely: line "},
      {"a dump that reads another file",
       [&] { Sandbox::write_file(folder / "postgres" / "dump.sql", "SELECT 1; \\i /etc/passwd\n" + dump); },
       [&] { Sandbox::write_file(folder / "postgres" / "dump.sql", dump); }, {folder.string()},
       "line 1: `\\i` is a psql command"},
  };
  for (const auto& c : cases) {
    c.spoil();
    std::vector<std::string> args = c.extra;
    args.push_back("--yes");
    const RunResult refused = restore(args);
    // The backup is mended before the results are checked, so the next case starts from a whole
    // backup whatever this one showed.
    c.mend();
    EXPECT_EQ(refused.exit_code, 1) << c.what << ": " << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr(c.refusal)) << c.what;
    // The hub is announced as stopping once a restore begins its work, so the absence of that line
    // places the refusal before it.
    EXPECT_THAT(refused.err, Not(HasSubstr("Stopping the hub"))) << c.what;
  }
  EXPECT_EQ(docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project()}).out, containers_before)
      << "no container was stopped or recreated";
  EXPECT_EQ(cluster_dump(), dump_before);
  EXPECT_FALSE(in_volume("db_data", "test -e /tmp/zimbrel-pwned").ok());
  EXPECT_TRUE(fs::is_empty(outside / "data"));
}

// A restore stopped in the middle of its replay takes the replay with it: the next restore, run at
// once, finds nothing of it replaying and puts every database of the backup back. A restore killed
// outright (SIGKILL cannot be caught) can leave its replay container behind, and the next one
// removes it first.
TEST_F(BackupRestore, ARestoreInterruptedInItsReplayIsFollowedByOneThatPutsEverythingBack) {
  // Dropping the database first makes the test independent of an earlier run that left one behind.
  ASSERT_TRUE(sql("DROP DATABASE IF EXISTS bulk;\nCREATE DATABASE bulk;\n").ok());
  // A note is 8 * 32 = 256 characters, so 100000 rows make about 25.6 MB. That gives the replay
  // enough to do to be still running when the signal arrives.
  const RunResult filled = sql(
      "CREATE TABLE rows (id bigint PRIMARY KEY, note text NOT NULL);\n"
      "INSERT INTO rows SELECT n, repeat(md5(n::text), 8) FROM generate_series(1, 100000) AS n;\n",
      "bulk");
  ASSERT_TRUE(filled.ok()) << filled.describe();
  // The names are sorted and joined into one value, so the comparison at the end of a pass does
  // not depend on the order in which PostgreSQL lists its databases.
  const auto databases = [] {
    return sql("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database;\n").out;
  };
  const auto count = [] {
    return box_->compose(*hub_, {"exec", "-T", "db", "psql", "-U", "postgres", "-d", "bulk", "-At", "-c",
                                 "SELECT count(*) FROM rows"})
        .out;
  };
  const std::string databases_before = databases();
  ASSERT_THAT(databases_before, HasSubstr("bulk"));
  const fs::path into = box_->root() / "interrupted";
  const fs::path folder = spoilable_backup(into, backup(into));
  ASSERT_FALSE(folder.empty());

  // A pass ends with a complete restore and the removal of the kept copies, so the SIGKILL pass
  // starts from a whole hub just as the SIGTERM pass did.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    RunOptions options = in_folder(*hub_);
    auto child = box_->start_zimbrel({"restore", folder.string(), "--yes"}, options);
    // The streamed part is evaluated only when the wait fails. The child is then killed and its
    // output shown, while in a normal run it goes on.
    ASSERT_TRUE(child->wait_for_error("Replaying the database dump", std::chrono::minutes(5)))
        << child->stop(SIGKILL).describe();
    // The message is printed as the replay begins; the pause lets some of it reach the database,
    // so that the signal finds it partly replaced.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RunResult stopped = child->stop(signal, std::chrono::minutes(1));
    // The shell's convention for a process ended by a signal: 128 + 15 = 143 for SIGTERM and 128 +
    // 9 = 137 for SIGKILL.
    EXPECT_EQ(stopped.exit_code, 128 + signal) << stopped.describe();
    EXPECT_THAT(stopped.err, Not(HasSubstr("Starting the hub"))) << "it was stopped in its replay";
    // A process killed by SIGKILL gets no chance to clean up, so the removed replay container and
    // the closing message can be demanded for SIGTERM alone.
    if (signal == SIGTERM) {
      EXPECT_THAT(stopped.err, HasSubstr("stopped by SIGTERM"));
      EXPECT_EQ(docker({"ps", "-aq", "--filter", "name=zimbrel-replay-", "--filter",
                        "label=com.docker.compose.project=" + project()})
                    .out,
                "")
          << "the replay went with the restore";
    }

    // Until it is finished, the hub says that a restore was cut short: from which backup, where the
    // data it replaced is, and how to finish it; `up` starts it without taking it for an update.
    const std::string cut_short = "A restore of this hub from " + folder.string() + " was cut short";
    const std::string finish = "Run `zimbrel restore " + folder.string() + "` again to finish it";
    const RunResult status = box_->zimbrel({"status"}, in_folder(*hub_));
    EXPECT_THAT(status.err, HasSubstr(cut_short)) << status.describe();
    EXPECT_THAT(status.err, HasSubstr(finish)) << status.describe();
    EXPECT_THAT(status.err, HasSubstr("or go back to the data it replaced, kept in the volumes " + project() +
                                      "_before_restore_"))
        << status.describe();
    if (signal == SIGKILL) {
      RunOptions options = in_folder(*hub_);
      options.timeout = std::chrono::minutes(5);
      const RunResult up = box_->zimbrel({"up"}, options);
      EXPECT_THAT(up.err, HasSubstr(cut_short)) << up.describe();
      // The unfinished restore must be reported as what it is, not confused with the separate
      // notice for an unfinished update.
      EXPECT_THAT(up.err, Not(HasSubstr("An update of this hub was left unfinished"))) << up.describe();
    }

    if (signal == SIGTERM) {
      // Restoring the object storage alone leaves the database half replayed: not a restore that
      // succeeded, and the hub keeps saying so.
      const RunResult files_only = restore({folder.string(), "--skip-postgres", "--yes"});
      // The command fails although the files were restored, so that a script looking at the exit
      // code does not take the hub as whole.
      EXPECT_EQ(files_only.exit_code, 1) << files_only.describe();
      EXPECT_THAT(files_only.err, HasSubstr("the database is still partly replaced by an earlier restore from " +
                                            folder.string() + " that did not finish"));
      EXPECT_THAT(files_only.err, HasSubstr("restored, but the database is still partly replaced"));
      EXPECT_THAT(files_only.err, Not(HasSubstr("\u2713 Restored")));
      const RunResult still = box_->zimbrel({"status"}, in_folder(*hub_));
      EXPECT_THAT(still.err, HasSubstr("A restore of this hub from " + folder.string() +
                                       " did not finish: its database may be partly replaced"))
          << still.describe();
      EXPECT_THAT(still.err, HasSubstr(finish)) << still.describe();
    }

    const RunResult again = restore({folder.string(), "--yes"});
    ASSERT_TRUE(again.ok()) << again.describe();
    // The second restore must not drop the copies the interrupted one made: they hold the data
    // from before the first replacement, while the database it finds now is half replayed.
    EXPECT_THAT(again.err, HasSubstr("the data from before an earlier restore is still kept in " + project() +
                                     "_before_restore_"));
    const RunResult after = box_->zimbrel({"status"}, in_folder(*hub_));
    EXPECT_THAT(after.err, Not(HasSubstr("was cut short"))) << after.describe();
    EXPECT_THAT(after.err, Not(HasSubstr("did not finish"))) << after.describe();
    // The copies from before the restore that was cut short are named while they stand.
    EXPECT_THAT(after.err, HasSubstr("The data from before a restore of this hub from " + folder.string() +
                                     " is kept in the volumes " + project() + "_before_restore_"))
        << after.describe();
    // With the volumes gone, the next status has nothing to name, and the following pass cannot
    // mistake these copies for its own.
    remove_kept_copies();
    const RunResult gone = box_->zimbrel({"status"}, in_folder(*hub_));
    EXPECT_THAT(gone.err, Not(HasSubstr("is kept in"))) << gone.describe();
    EXPECT_EQ(docker({"ps", "-aq", "--filter", "name=zimbrel-replay-", "--filter",
                      "label=com.docker.compose.project=" + project()})
                  .out,
              "")
        << "no replay is left once the next restore has run";
    EXPECT_EQ(databases(), databases_before);
    EXPECT_EQ(count(), "100000\n");
  }
}

// While a restore of the hub stands unfinished, a backup says so as `status` does, and its manifest
// records it, so that whoever restores the backup later knows what its data may be.
TEST_F(BackupRestore, ABackupWhileARestoreStandsUnfinishedSaysSoAndRecordsIt) {
  const fs::path record = *hub_ / ".zimbrel" / "restore.json";
  // Only the record of the restore cut short: the copies an earlier test's restore kept went by hand.
  fs::remove(*hub_ / ".zimbrel" / "restore_copies.json");
  const std::string earlier = (box_->root() / "earlier-backup").string();
  // A record written by hand stands for a real interruption, which keeps the test quick and its
  // values known: the same path and volume name are looked for in the manifest later.
  Sandbox::write_file(record, "{\"backup\": \"" + earlier + "\", \"safety_copies\": [\"" + project() +
                                  "_before_restore_db_data\"]}\n");
  const fs::path into = box_->root() / "while-restoring";
  const RunResult taken = backup(into);
  const RunResult status = box_->zimbrel({"status"}, in_folder(*hub_));
  // The record is removed before the first assertion that can end the test. Otherwise a failure
  // would leave the shared hub marked as half restored for the tests that follow.
  fs::remove(record);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  const std::string cut_short = "A restore of this hub from " + earlier + " was cut short";
  ASSERT_THAT(status.err, HasSubstr(cut_short)) << status.describe();
  const auto warned = taken.err.find(cut_short);
  EXPECT_NE(warned, std::string::npos) << taken.err;
  // Both are offsets into the same error output, so the smaller one was printed first.
  EXPECT_LT(warned, taken.err.find("Backing ")) << "said before the backup begins, as `status` says it";
  const std::string note = "This backup was taken while a restore of the hub from " + earlier + " was unfinished";
  EXPECT_THAT(taken.err, HasSubstr("  ! " + note)) << taken.err;

  const fs::path folder = lines(taken.out).front();
  const nlohmann::json manifest = nlohmann::json::parse(slurp(folder / "manifest.json"));
  EXPECT_EQ(manifest["restore_cut_short"]["backup"], earlier);
  EXPECT_EQ(manifest["restore_cut_short"]["safety_copies"], nlohmann::json::array({project() + "_before_restore_db_data"}));
  EXPECT_THAT(manifest["contents"]["warnings"].dump(), HasSubstr(note));

  // A backup of the hub once the restore is finished records none.
  const RunResult later = backup(into);
  ASSERT_TRUE(later.ok()) << later.describe();
  EXPECT_THAT(later.err, Not(HasSubstr("was cut short")));
  const nlohmann::json clean = nlohmann::json::parse(slurp(fs::path(lines(later.out).front()) / "manifest.json"));
  // The key must be absent, not empty or null, once no restore stands unfinished.
  EXPECT_FALSE(clean.contains("restore_cut_short"));
}

// A backup stopped before its end has no manifest, which is written last: a restore refuses it as
// no backup, before it stops anything. A backup stopped by a signal it can catch removes its folder
// before the process ends; a killed one cannot, and leaves it.
TEST_F(BackupRestore, ABackupCutShortIsNeverTakenForAWholeOne) {
  const std::string containers_before = docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project()}).out;
  // The text is the progress line to wait for and the signal is sent once it appears, so the
  // backup is stopped both in its database dump and in its file copying. The expected exit codes
  // are 143, 137 and 130.
  for (const auto& [signal, at] : {std::pair{SIGTERM, "Dumping the database"}, std::pair{SIGKILL, "Copying the "},
                                   std::pair{SIGINT, "Copying the "}}) {
    SCOPED_TRACE(at);
    // A folder of its own for each signal, such as cut-15 and cut-9, so the entries counted below
    // come from this run alone.
    const fs::path into = box_->root() / ("cut-" + std::to_string(signal));
    auto child = box_->start_zimbrel({"backup", into.string()}, in_folder(*hub_));
    ASSERT_TRUE(child->wait_for_error(at, std::chrono::minutes(5))) << child->stop(SIGKILL).describe();
    const RunResult stopped = child->stop(signal, std::chrono::minutes(1));
    EXPECT_EQ(stopped.exit_code, 128 + signal) << stopped.describe();
    EXPECT_THAT(stopped.err, Not(HasSubstr("Backup written to")));
    std::vector<fs::path> folders;
    // The iterator throws when the folder does not exist, so a backup that cleans up after itself
    // must remove its own folder and leave the parent.
    for (const auto& entry : fs::directory_iterator(into)) folders.push_back(entry.path());
    if (signal == SIGKILL) {
      ASSERT_EQ(folders.size(), 1u) << "the backup had begun its folder";
    } else {
      EXPECT_TRUE(folders.empty()) << folders.front();
    }
    // After a caught signal the list is expected to be empty, so in practice this checks the
    // folder that a killed backup leaves behind.
    for (const auto& folder : folders) {
      EXPECT_FALSE(fs::exists(folder / "manifest.json"));
      const RunResult refused = restore({folder.string(), "--yes"});
      EXPECT_EQ(refused.exit_code, 1) << refused.describe();
      EXPECT_THAT(refused.err, HasSubstr("holds no manifest.json \u2014 not a Zimbrel backup"));
      EXPECT_THAT(refused.err, Not(HasSubstr("Stopping the hub")));
    }
  }
  EXPECT_EQ(docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project()}).out, containers_before)
      << "no container was stopped or recreated";
}

// Every copy a restore makes is named from the moment it is made: by the restore's record while
// the restore runs or when it is killed, by the next restore that takes the record over, and by
// `status` for as long as the copy stands.
TEST_F(BackupRestore, EveryKeptCopyIsNamedFromTheMomentItIsMade) {
  // Starting without copies ensures that the volume named below was made by this test's first
  // restore.
  remove_kept_copies();
  const fs::path into = box_->root() / "named";
  const fs::path folder = spoilable_backup(into, backup(into));
  ASSERT_FALSE(folder.empty());
  // Runs a restore until the given text appears on standard error and then kills it. SIGKILL
  // leaves it no time to write anything more, so whatever status reports afterwards was recorded
  // before that moment.
  const auto killed_at = [&](const std::string& text) {
    auto child = box_->start_zimbrel({"restore", folder.string(), "--yes"}, in_folder(*hub_));
    EXPECT_TRUE(child->wait_for_error(text, std::chrono::minutes(5))) << text;
    return child->stop(SIGKILL, std::chrono::minutes(1));
  };

  // Killed right after its first copy was made.
  const RunResult first = killed_at("postgres kept in the volume ");
  ASSERT_EQ(first.exit_code, 128 + SIGKILL) << first.describe();
  const auto at = first.err.find("postgres kept in the volume ");
  ASSERT_NE(at, std::string::npos) << first.describe();
  // The name is whatever follows the phrase up to the end of its line; the rest of the output is
  // cut off by taking the first line.
  const std::string kept = lines(first.err.substr(at + std::string("postgres kept in the volume ").size())).front();
  ASSERT_THAT(kept, ::testing::StartsWith(project() + "_before_restore_"));
  const RunResult named = box_->zimbrel({"status"}, in_folder(*hub_));
  EXPECT_THAT(named.err, HasSubstr("A restore of this hub from " + folder.string() + " was cut short"))
      << named.describe();
  EXPECT_THAT(named.err, HasSubstr(kept)) << named.describe();

  // The next one, killed once the data is whole, has named that copy all along.
  const RunResult second = killed_at("Starting the hub");
  ASSERT_EQ(second.exit_code, 128 + SIGKILL) << second.describe();
  const RunResult whole = box_->zimbrel({"status"}, in_folder(*hub_));
  EXPECT_THAT(whole.err, HasSubstr("though not while it was replacing data: the data is whole")) << whole.describe();
  EXPECT_THAT(whole.err, HasSubstr(kept)) << whole.describe();

  // One that ends says so, and status goes on naming the copy until it is removed.
  const RunResult ended = restore({folder.string(), "--yes"});
  // This is the third restore in a row from the same backup. The copy made by the first must have
  // outlasted both of the later ones.
  ASSERT_TRUE(ended.ok()) << ended.describe();
  EXPECT_THAT(ended.err, HasSubstr("the data from before an earlier restore is still kept in "));
  EXPECT_THAT(ended.err, HasSubstr(kept));
  const RunResult standing = box_->zimbrel({"status"}, in_folder(*hub_));
  EXPECT_THAT(standing.err, Not(HasSubstr("was cut short"))) << standing.describe();
  EXPECT_THAT(standing.err, HasSubstr("The data from before a restore of this hub from " + folder.string() +
                                      " is kept in the volume"))
      << standing.describe();
  EXPECT_THAT(standing.err, HasSubstr(kept)) << standing.describe();
  RunOptions up_options = in_folder(*hub_);
  up_options.timeout = std::chrono::minutes(5);
  const RunResult up = box_->zimbrel({"up"}, up_options);
  EXPECT_THAT(up.err, Not(HasSubstr("is kept in"))) << "only status names the copies of a restore that ended";
  remove_kept_copies();
  const RunResult removed = box_->zimbrel({"status"}, in_folder(*hub_));
  EXPECT_THAT(removed.err, Not(HasSubstr(kept))) << removed.describe();
}

// The dump drops template1 and postgres before it makes each again. A replay stopped between the
// two leaves the database missing, and the same restore run again makes it whole without an error.
TEST_F(BackupRestore, AReplayStoppedBetweenDroppingAndMakingAClusterDatabaseIsFinishedByTheSameRestore) {
  const fs::path into = box_->root() / "dropped";
  const fs::path folder = spoilable_backup(into, backup(into));
  ASSERT_FALSE(folder.empty());
  const fs::path script = folder / "postgres" / "dump.sql";
  // The original text is kept in memory because the script in the backup is overwritten once for
  // each database and has to be put back before the final restore.
  const std::string dump = slurp(script);
  for (const std::string database : {"template1", "postgres"}) {
    SCOPED_TRACE(database);
    const std::string drop = "DROP DATABASE " + database + ";\n";
    const auto at = dump.find(drop);
    ASSERT_NE(at, std::string::npos) << "pg_dumpall drops " << database << " before it makes it again";
    std::string slowed = dump;
    // Inserting at + drop.size() puts the pause directly after the line that drops the database
    // and before the one that makes it again. This stretches a brief gap to 30 seconds, long
    // enough to observe it and stop the replay inside it.
    slowed.insert(at + drop.size(), "SELECT pg_sleep(30);\n");
    Sandbox::write_file(script, slowed);

    auto child = box_->start_zimbrel({"restore", folder.string(), "--yes"}, in_folder(*hub_));
    ASSERT_TRUE(child->wait_for_error("Replaying the database dump", std::chrono::minutes(5)))
        << child->stop(SIGKILL).describe();
    // The question is asked from the other database: a dropped one accepts no connection, and an
    // open connection to it would keep PostgreSQL from dropping it.
    const std::string other = database == "postgres" ? "template1" : "postgres";
    const std::string count = "SELECT count(*) FROM pg_database WHERE datname = '" + database + "'";
    bool dropped = false;
    RunResult counted;
    // Sixty waits of half a second come to at least 30 seconds, about the length of the pause put
    // into the script.
    for (int i = 0; i < 60 && !dropped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The database's own container: the replay's one-off container is of the same service.
      counted = docker({"exec", project() + "-db-1", "psql", "-U", "postgres", "-d", other, "-At", "-c", count});
      // The exit code counts as well as the output, so a query that failed to connect is not taken
      // as proof that the database is gone.
      dropped = counted.ok() && counted.out == "0\n";
    }
    const RunResult stopped = child->stop(SIGTERM, std::chrono::minutes(1));
    // The script is put back before the assertions, so the restore below replays the dump as it
    // was taken, without the pause.
    Sandbox::write_file(script, dump);
    ASSERT_TRUE(dropped) << database << " was never seen dropped: " << counted.describe() << stopped.describe();
    EXPECT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.describe();

    const RunResult again = restore({folder.string(), "--yes"});
    EXPECT_TRUE(again.ok()) << again.describe();
    EXPECT_THAT(again.err, HasSubstr(database + " was missing, as a replay cut short leaves it"));
    // The missing database is expected to be reported and made again, without the restore being
    // counted as partial because of it.
    EXPECT_THAT(again.err, Not(HasSubstr("only partly restored")));
    EXPECT_THAT(again.err, HasSubstr("  \u2713 Restored, and all "));
    // Existence alone would not be enough for template1: the query lists databases marked as
    // templates, so it must also have got that mark back.
    const RunResult templates = sql("SELECT datname FROM pg_database WHERE datistemplate ORDER BY datname;\n");
    EXPECT_THAT(templates.out, HasSubstr("template0")) << templates.describe();
    EXPECT_THAT(templates.out, HasSubstr("template1")) << templates.describe();
    const RunResult status = box_->zimbrel({"status"}, in_folder(*hub_));
    EXPECT_THAT(status.err, Not(HasSubstr("was cut short"))) << status.describe();
  }
}

}  // namespace
}  // namespace zimbrel::e2e
