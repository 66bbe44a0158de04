/*
 * Exercises the decision whether a new database image can open the data a hub already has, from
 * parsing a version text up to the full verdict. The cases script a fake engine's answers, lay out
 * a scratch hub folder, then call `check_postgres_major` and compare its Compatible, Mismatch or
 * Unverified result. The data's major comes from a `PG_VERSION` file in a folder or from a
 * throwaway container's output, the image's from `PG_MAJOR` in its inspection. Several cases also
 * compare the engine runs, because which questions are asked, and in what order, is part of the
 * behaviour. The last ones add `EngineFacts`, where a container already on the data can replace
 * the reading.
 */
#include "core/bringup/db_major.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/compose.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/config/hub_builder.hpp"
#include "core/restore/restore_record.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::EngineCall;
using testing::FakeEngine;
using testing::ScratchFolder;

// Compared word for word, with the image's major first and the data's second. It fits the cases
// that put an image of 17 over data of 16; other pairs need their own text.
const std::string kMismatch17Over16 =
    "the database image is now Postgres 17, and this hub's data was written by Postgres 16. Postgres will not open a "
    "cluster from another major, so recreating `db` would leave it crash-looping. Moving majors is a migration: back "
    "the hub up, then restore the dump into the new version.";

// Parents are made first, so a nested path such as `pgdata/base/1` builds its whole tree. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// next check reads it.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `PG_MAJOR` stands second in `Env`, so the reader has to search the list instead of taking its
// first entry. The major is spliced in unescaped and must hold no quotes or backslashes.
std::string inspect_with_major(const std::string& major) {
  return R"([{"Id":"sha256:1","Config":{"Env":["PATH=/usr/bin","PG_MAJOR=)" + major + R"("]}}])";
}

// With no mount the data lives in the volume. `db_data` is then the name inside the compose file,
// not the engine's: the tests below expect it to resolve to `shared_pg` or to a name prefixed with
// the project.
records::HubConfig hub_with_mount(std::optional<std::string> mount) {
  records::HubConfig config = build_hub_config(default_hub_options());
  config.db.mount = std::move(mount);
  config.db.volume_name = "db_data";
  return config;
}

// Looks at the kind of verdict alone, for cases where the wording of the warning is not the point.
bool is_unverified(const PgMajorCheck& check) { return std::holds_alternative<PgMajorCheck::Unverified>(check.value); }

TEST(PgMajor, VersionTextsReadAsTheirMajor) {
  // The result has to fit 32 bits: 4294967295 is the last value taken, and 4294967296 gives
  // nothing instead of wrapping to 0. Whitespace is dropped at the ends but not inside, so `1 6`
  // is no number. A dot ends the major, so `9.6` is 9, while `.5` has no digits before it and
  // gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"16\n", 16u}, {"9.6", 9u}, {"  15  ", 15u}, {"+14", 14u}, {"4294967295", 4294967295u},
      {"", std::nullopt}, {"abc", std::nullopt}, {"-1", std::nullopt}, {"4294967296", std::nullopt},
      {"+", std::nullopt}, {"1 6", std::nullopt}, {".5", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(parse_pg_major(text), major) << '"' << text << '"';
}

TEST(PgMajor, ReadsThePgVersionFileOfAFolder) {
  ScratchFolder data;
  // A folder without the file gives no major and no error; this has to run before the file is put
  // there.
  EXPECT_EQ(read_pg_version_file(data.path), std::nullopt);
  put(data.path / "PG_VERSION", "16\n");
  EXPECT_EQ(read_pg_version_file(data.path), 16u);
}

TEST(PgMajor, BindPathsAreJoinedOntoTheFolderAndOtherwiseTheVolumeIsUsed) {
  const std::filesystem::path folder = "/hubs/one";
  using Location = DataStoreLocation;
  // Paths compare element by element, so a leftover `.` would make them differ: leading `./` parts
  // must be gone, even two in a row. The folder `/hubs/one` need not exist, since locating the
  // data is a matter of text.
  EXPECT_EQ(data_store_location(folder, "./data/db", "v"), (Location{Location::HostFolder{folder / "data/db"}}));
  EXPECT_EQ(data_store_location(folder, "././data", "v"), (Location{Location::HostFolder{folder / "data"}}));
  EXPECT_EQ(data_store_location(folder, "/srv/pg", "v"), (Location{Location::HostFolder{"/srv/pg"}}));
  // An empty mount counts as no mount. Joined as a path it would name the hub folder itself.
  EXPECT_EQ(data_store_location(folder, "", "v"), (Location{Location::EngineVolume{"v"}}));
  EXPECT_EQ(data_store_location(folder, std::nullopt, "v"), (Location{Location::EngineVolume{"v"}}));
}

TEST(PgMajor, OnlyTheServiceDbIsChecked) {
  FakeEngine fake;
  ScratchFolder hub;
  const auto config = hub_with_mount("./pgdata");
  // The service name is matched exactly: another case or a trailing space makes it a different
  // service, which passes without one engine run.
  for (const char* service : {"postgres", "DB", "db "}) {
    EXPECT_EQ(check_postgres_major(hub.path, config, service, "postgres:17"), PgMajorCheck{PgMajorCheck::Compatible{}})
        << service;
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST(PgMajor, DataInAFolderIsComparedWithTheImagesMajor) {
  FakeEngine fake;
  ScratchFolder hub;
  const auto config = hub_with_mount("./pgdata");
  put(hub.path / "pgdata/PG_VERSION", "16\n");

  // The fake finds an inspection by the image's reference with its colon written as an underscore,
  // so `postgres:17` is answered by this key.
  fake.answer("image-inspect-postgres_17", inspect_with_major("17"));
  auto mismatch = check_postgres_major(hub.path, config, "db", "postgres:17");
  EXPECT_EQ(mismatch, PgMajorCheck{PgMajorCheck::Mismatch{kMismatch17Over16}});

  fake.answer("image-inspect-postgres_16", inspect_with_major("16"));
  EXPECT_EQ(check_postgres_major(hub.path, config, "db", "postgres:16"), PgMajorCheck{PgMajorCheck::Compatible{}});

  // The data is still known to be 16 here, so the missing `PG_MAJOR` alone makes the verdict
  // Unverified. An unknown major must count neither as a match nor as a mismatch.
  fake.answer("image-inspect-plain_1", R"([{"Id":"sha256:2","Config":{"Env":["PATH=/usr/bin"]}}])");
  auto no_major = check_postgres_major(hub.path, config, "db", "plain:1");
  ASSERT_TRUE(is_unverified(no_major));
  EXPECT_EQ(std::get<PgMajorCheck::Unverified>(no_major.value).text,
            "the Postgres major on one of the two sides could not be read — this hub's own data, or the image's "
            "`PG_MAJOR` — so whether the new image can open the existing cluster is unverified");
}

TEST(PgMajor, DataInAVolumeIsReadByAThrowawayContainer) {
  FakeEngine fake;
  ScratchFolder hub;
  const auto config = hub_with_mount(std::nullopt);
  // The expected path is four runs: `compose config` turns `db_data` into `shared_pg`, `volume
  // inspect` shows that the volume exists, `run` prints its version, and the image is inspected
  // last.
  fake.answer("image-inspect-postgres_17", inspect_with_major("17"));
  fake.answer("compose-config", R"({"volumes":{"db_data":{"name":"shared_pg"}}})");
  // Empty output is enough here, because success of the command is what tells that the volume
  // exists.
  fake.answer("volume", "");
  fake.answer("run", "16\n");

  EXPECT_EQ(check_postgres_major(hub.path, config, "db", "postgres:17"),
            PgMajorCheck{PgMajorCheck::Mismatch{kMismatch17Over16}});
  std::vector<std::vector<std::string>> seen;
  for (const auto& call : fake.calls()) seen.push_back(call.args);
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (std::vector<std::string>{"volume", "inspect", "shared_pg"}));
  // The ninth argument is the shell script, left out of the comparison so that its wording can
  // change. The first eight are fixed: `ro` keeps the container from writing to the cluster,
  // `--rm` leaves no container behind, and `--entrypoint sh` runs the script in place of the
  // image's own program.
  ASSERT_EQ(seen[2].size(), 9u);
  EXPECT_EQ(std::vector<std::string>(seen[2].begin(), seen[2].begin() + 8),
            (std::vector<std::string>{"run", "--rm", "--mount", "type=volume,source=shared_pg,target=/pgdata,ro",
                                      "--entrypoint", "sh", "instrumentisto/rsync-ssh:alpine", "-c"}));
  // With the data read first, a hub that has no cluster yet can be passed without asking the image
  // at all; the next test relies on this.
  EXPECT_EQ(seen[3][0], "image") << "the data side is read first";
}

// A hub whose database never started has no cluster to compare, so nothing to warn about; a
// cluster that is there and cannot be read keeps the warning.
TEST(PgMajor, NoClusterYetIsNothingToCheckAndAnUnreadableOneIsUnverified) {
  FakeEngine fake;
  ScratchFolder hub;
  const auto config = hub_with_mount(std::nullopt);
  fake.answer("image-inspect-postgres_16", inspect_with_major("16"));
  // When the configuration cannot be resolved, the volume's name falls back to the project name
  // followed by `_db_data`, which the loop below looks for in the `volume inspect` call.
  fake.answer("compose-config", "", "no compose file", 1);
  fake.answer("volume", "", "no such volume", 1);
  EXPECT_EQ(check_postgres_major(hub.path, config, "db", "postgres:16"), PgMajorCheck{PgMajorCheck::Compatible{}});
  bool inspected_default_name = false;
  for (const auto& call : fake.calls()) {
    if (call.args.size() == 3 && call.args[0] == "volume") {
      // Each matching call overwrites the flag, so the last `volume` call with three arguments
      // decides.
      inspected_default_name = call.args[2] == compose_project_name(hub.path.string()) + "_db_data";
    }
    EXPECT_NE(call.args[0], "image") << "without a cluster the image is not asked";
  }
  EXPECT_TRUE(inspected_default_name);

  // From here the volume exists, and the container's exit code tells what is in it. Code 3 means
  // empty, so there is nothing to check; 4 means files without a `PG_VERSION`, and other failures,
  // such as 1 from `cat` or 125 from `docker run` itself, leave the cluster unverified.
  fake.answer("volume", "");
  struct Case {
    const char* what;
    std::string err;
    int code;
    bool unverified;
  };
  const Case volumes[] = {
      {"an empty volume", "", 3, false},
      {"a volume with files but no PG_VERSION", "", 4, true},
      {"a PG_VERSION that cannot be read", "cat: can't open 'PG_VERSION': Permission denied", 1, true},
      {"an engine that cannot run the container", "docker: Error response from daemon", 125, true},
  };
  for (const auto& c : volumes) {
    fake.answer("run", "", c.err, c.code);
    EXPECT_EQ(is_unverified(check_postgres_major(hub.path, config, "db", "postgres:16")), c.unverified) << c.what;
  }

  // The fake still holds the failing `run` answer with code 125 from the last volume case, so a
  // folder check that went through a container would show up as unverified below.
  const auto in_folder = hub_with_mount("./pgdata");
  EXPECT_EQ(check_postgres_major(hub.path, in_folder, "db", "postgres:16"), PgMajorCheck{PgMajorCheck::Compatible{}})
      << "a data folder not made yet";
  // The three folder checks build on one another: absent, then empty, then holding `base/1`
  // without a `PG_VERSION`. Their order matters, as each state is made from the one before.
  std::filesystem::create_directories(hub.path / "pgdata");
  EXPECT_EQ(check_postgres_major(hub.path, in_folder, "db", "postgres:16"), PgMajorCheck{PgMajorCheck::Compatible{}})
      << "an empty data folder";
  put(hub.path / "pgdata/base/1", "");
  EXPECT_TRUE(is_unverified(check_postgres_major(hub.path, in_folder, "db", "postgres:16")))
      << "a cluster without PG_VERSION";
}

// A mount as the engine's inspection of a container lists it.
nlohmann::json mount(const std::string& type, const std::string& name, const std::string& source,
                     const std::string& destination = "/var/lib/postgresql/data") {
  nlohmann::json entry = {{"Type", type}, {"Source", source}, {"Destination", destination}, {"RW", true}};
  // Bind mounts are passed with an empty name and get no `Name` key at all, so readers must cope
  // with its absence.
  if (!name.empty()) entry["Name"] = name;
  return entry;
}

TEST(PgMajor, OnlyTheConfiguredStoreAtTheDataFolderCountsAsTheDatabasesData) {
  ScratchFolder root;
  const auto data = root.path / "pgdata";
  const auto other = root.path / "olddata";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(other);
  // A second path to the same folder, which tells a comparison of real locations from one of plain
  // text.
  std::filesystem::create_directory_symlink(data, root.path / "link");
  const StoreMount volume{StoreMount::Kind::Volume, "hub_db_data"};
  const StoreMount folder{StoreMount::Kind::Folder, data.string()};
  const std::string docker_volume = "/var/lib/docker/volumes/hub_db_data/_data";
  struct Case {
    const char* what;
    nlohmann::json mounts;
    // A reference, so the two stores declared above must outlive the table.
    const StoreMount& store;
    bool same;
  };
  // Type, identity and destination must all agree. The volume mounted at `/data` has the right
  // name but the wrong place. The volume whose name and source both equal the folder's path
  // differs from it by `Type` alone. A source that no longer exists, or mounts that are not a
  // list, must give false and not throw.
  const Case cases[] = {
      {"the volume", {mount("volume", "hub_db_data", docker_volume)}, volume, true},
      {"the volume beside others",
       {mount("bind", "", "/etc/hosts", "/etc/hosts"), mount("volume", "hub_db_data", docker_volume)}, volume, true},
      {"another volume", {mount("volume", "old_db_data", "/var/lib/docker/volumes/old_db_data/_data")}, volume, false},
      {"the volume elsewhere", {mount("volume", "hub_db_data", docker_volume, "/data")}, volume, false},
      {"a folder where a volume is named", {mount("bind", "", data.string())}, volume, false},
      {"the folder", {mount("bind", "", data.string())}, folder, true},
      {"the folder through a link", {mount("bind", "", (root.path / "link").string())}, folder, true},
      {"another folder", {mount("bind", "", other.string())}, folder, false},
      {"a folder that is not there", {mount("bind", "", (root.path / "gone").string())}, folder, false},
      {"a volume where a folder is named", {mount("volume", data.string(), data.string())}, folder, false},
      {"no mount at the data folder", nlohmann::json::array(), folder, false},
      {"no list", nlohmann::json::object(), volume, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mounts_store_as_database_data(c.mounts, c.store), c.same) << c.what;
}

// A container's inspection, its state and mounts as the engine writes them.
std::string container_inspection(const nlohmann::json& state, const nlohmann::json& mounts) {
  // The engine answers an inspection with a list even for one container. The id `c1` is the one
  // the container records further down carry.
  return nlohmann::json::array({{{"Id", "c1"}, {"State", state}, {"Mounts", mounts}}}).dump();
}

nlohmann::json state_of(const std::string& status, int exit_code, bool oom_killed = false,
                        const std::string& started = "2025-01-02T03:04:05.123Z") {
  // `Running` follows from the status, so a case in which the two disagree has to overwrite the
  // key afterwards.
  return {{"Status", status}, {"Running", status == "running"}, {"ExitCode", exit_code}, {"OOMKilled", oom_killed},
          {"StartedAt", started}};
}

// A database opened its data when it runs on it or stopped cleanly after it started on it; a crash,
// a kill, or a container never started says nothing of the data.
TEST(PgMajor, AContainerOpenedItsStoreWhenItRunsOrStoppedCleanly) {
  const StoreMount volume{StoreMount::Kind::Volume, "hub_db_data"};
  const nlohmann::json mounts = {mount("volume", "hub_db_data", "/var/lib/docker/volumes/hub_db_data/_data")};
  // The zero time Docker writes as `StartedAt` for a container that has never been started.
  const nlohmann::json never = "0001-01-01T00:00:00Z";
  // Docker reports `Running` as true while it restarts a crashing container, so that flag alone
  // must not count as having opened the data. The next state is the reverse, with a status of
  // `running` and the flag false, and is refused too.
  nlohmann::json restarting = state_of("restarting", 1);
  restarting["Running"] = true;
  nlohmann::json running_but_not = state_of("running", 0);
  running_but_not["Running"] = false;
  nlohmann::json code_as_text = state_of("exited", 0);
  // A text `"0"` must not pass for a clean exit with the number 0.
  code_as_text["ExitCode"] = "0";
  struct Case {
    const char* what;
    nlohmann::json state;
    nlohmann::json mounts;
    bool opened;
  };
  // All cases are judged against the volume. A stop counts when the code is 0, the container had
  // started and memory did not run out: an exit with 0 and `OOMKilled` set is still refused, as is
  // 137, which is 128 plus signal 9.
  const Case cases[] = {
      {"running", state_of("running", 0), mounts, true},
      {"stopped with 0", state_of("exited", 0), mounts, true},
      {"stopped with 0 on another volume",
       state_of("exited", 0),
       {mount("volume", "old_db_data", "/var/lib/docker/volumes/old_db_data/_data")},
       false},
      {"exited with 1 (refused its data)", state_of("exited", 1), mounts, false},
      {"killed (137)", state_of("exited", 137), mounts, false},
      {"killed for memory", state_of("exited", 0, true), mounts, false},
      {"created, never started", state_of("created", 0, false, never.get<std::string>()), mounts, false},
      {"exited without a start", state_of("exited", 0, false, never.get<std::string>()), mounts, false},
      {"exited without a start time", state_of("exited", 0, false, ""), mounts, false},
      {"restarting", restarting, mounts, false},
      {"running by its status alone", running_but_not, mounts, false},
      {"an exit code that is no number", code_as_text, mounts, false},
      {"no state", nlohmann::json(), mounts, false},
  };
  for (const auto& c : cases) {
    nlohmann::json container = {{"Id", "c1"}, {"Mounts", c.mounts}};
    // With a null state the key is left out altogether, which covers an inspection that has no
    // `State`.
    if (!c.state.is_null()) container["State"] = c.state;
    EXPECT_EQ(container_opened_store(container, volume), c.opened) << c.what;
  }
  EXPECT_FALSE(container_opened_store(nlohmann::json::array(), volume));

  // A folder on this machine can change beneath a stopped container: only a running one vouches.
  ScratchFolder root;
  const StoreMount folder{StoreMount::Kind::Folder, root.path.string()};
  const nlohmann::json bind = {mount("bind", "", root.path.string())};
  // The exited state with code 0 that vouches for a volume above is refused for a folder, while
  // the running one holds for both.
  EXPECT_TRUE(container_opened_store({{"State", state_of("running", 0)}, {"Mounts", bind}}, folder));
  EXPECT_FALSE(container_opened_store({{"State", state_of("exited", 0)}, {"Mounts", bind}}, folder));
}

// The database of the image's very build that runs on the folder the configuration names vouches
// for it; on any other data, stopped, or when it cannot be inspected, the data is read.
TEST(PgMajor, ADatabaseThatRanOnTheSameBuildVouchesOnlyForTheDataItMounts) {
  ScratchFolder hub;
  const auto config = hub_with_mount("./pgdata");
  // The file says 14 and the image 15, so reading the data always ends in the mismatch below. A
  // Compatible verdict can therefore come only from the running container's word.
  put(hub.path / "pgdata/PG_VERSION", "14\n");
  // The other folder really exists, so the case that mounts it fails for being a different place
  // and not for being absent.
  std::filesystem::create_directories(hub.path / "olddata");
  const auto mounts_of = [](const std::filesystem::path& source) {
    return nlohmann::json::array({mount("bind", "", source.string())});
  };
  const std::string mismatch =
      "the database image is now Postgres 15, and this hub's data was written by Postgres 14. Postgres will not open "
      "a cluster from another major, so recreating `db` would leave it crash-looping. Moving majors is a migration: "
      "back the hub up, then restore the dump into the new version.";
  struct Case {
    const char* what;
    // The state in the container listing is kept apart from the one in the inspection: the last
    // case is listed as running, yet its inspection fails.
    std::string listed_state;
    std::string inspection;
    int inspect_code;
    bool compatible;
  };
  const Case cases[] = {
      {"running on the configured folder", "running",
       container_inspection(state_of("running", 0), mounts_of(hub.path / "pgdata")), 0, true},
      {"running on another folder", "running",
       container_inspection(state_of("running", 0), mounts_of(hub.path / "olddata")), 0, false},
      {"stopped cleanly on the configured folder, which can change beneath it", "exited",
       container_inspection(state_of("exited", 0), mounts_of(hub.path / "pgdata")), 0, false},
      {"crashed on the configured folder", "exited",
       container_inspection(state_of("exited", 1), mounts_of(hub.path / "pgdata")), 0, false},
      {"never started", "created",
       container_inspection(state_of("created", 0, false, "0001-01-01T00:00:00Z"), mounts_of(hub.path / "pgdata")), 0,
       false},
      {"a container that cannot be inspected", "running", "", 1, false},
  };
  for (const auto& c : cases) {
    // A fresh fake and fresh facts for each case keep answers and known containers from carrying
    // over to the next.
    FakeEngine fake;
    // The `Id` equals the record's `image_id` below, which makes the container one of the image's
    // very build.
    fake.answer("image-inspect-postgres_15", R"([{"Id":"sha256:1","Config":{"Env":["PG_MAJOR=15"]}}])");
    fake.answer("container", c.inspection, c.inspect_code == 0 ? "" : "Error: No such container: c1", c.inspect_code);
    EngineFacts facts(hub.path);
    ContainerRecord db;
    db.id = "c1";
    db.image_id = "sha256:1";
    db.state = c.listed_state;
    db.service = "db";
    db.labels = std::map<std::string, std::string>{{"com.docker.compose.service", "db"}};
    facts.know_containers({db});
    const PgMajorCheck check = check_postgres_major(hub.path, config, "db", "postgres:15", &facts);
    EXPECT_EQ(check, c.compatible ? PgMajorCheck{PgMajorCheck::Compatible{}} : PgMajorCheck{PgMajorCheck::Mismatch{mismatch}})
        << c.what;
  }
}

// A stopped hub whose database volume the compose file names and the command's listing of every
// volume holds: the engine is asked the image and the database container alone, or, when that
// container does not vouch for the data, a throwaway container reads it; no `compose config` and no
// `volume inspect`.
TEST(PgMajor, AStoppedHubsVolumeIsKnownFromItsOwnFilesAndTheListing) {
  // `db_data` carries an explicit `name`, so the engine's volume is `shared_pg` and can be learned
  // from this text without running `compose config`.
  const std::string compose =
      "services:\n  db:\n    image: postgres:15\n    volumes:\n      - db_data:/var/lib/postgresql/data\n"
      "volumes:\n  db_data:\n    name: shared_pg\n";
  const auto volume_mounts = [](const std::string& name) {
    return nlohmann::json::array({mount("volume", name, "/var/lib/docker/volumes/" + name + "/_data")});
  };
  struct Case {
    const char* what;
    std::vector<std::string> volumes;  // the listing of every volume
    std::string inspection;
    PgMajorCheck check;
    std::vector<std::string> asked;  // the first two arguments of each engine run
    std::optional<RestoreUnderWay> restore = std::nullopt;  // the record a restore left
  };
  RestoreUnderWay unended;
  unended.backup = "/backups/other";
  // Copied from the unended record, then marked as ended with a safety copy still listed: the kept
  // copy alone must not bring back the distrust of the container.
  RestoreUnderWay ended_with_copies = unended;
  ended_with_copies.safety_copies = {"hub_before_restore_postgres"};
  ended_with_copies.ended = true;
  // Without a listed `shared_pg` there is no cluster, so the third case passes with no `run`,
  // although its container mounts `old_pg`. During a restore that has not ended, a clean stop
  // proves nothing about data that may have been replaced since, so the container is not even
  // inspected and the volume is read.
  const Case cases[] = {
      {"stopped cleanly on the volume", {"other", "shared_pg"},
       container_inspection(state_of("exited", 0), volume_mounts("shared_pg")), {PgMajorCheck::Compatible{}},
       {"image inspect", "container inspect"}},
      {"crashed on the volume", {"shared_pg"}, container_inspection(state_of("exited", 1), volume_mounts("shared_pg")),
       {PgMajorCheck::Mismatch{kMismatch17Over16}}, {"image inspect", "container inspect", "run --rm"}},
      {"on another volume, which is not listed", {"other", "old_pg"},
       container_inspection(state_of("exited", 0), volume_mounts("old_pg")), {PgMajorCheck::Compatible{}},
       {"image inspect", "container inspect"}},
      {"stopped cleanly on the volume, beneath a restore that has not ended", {"shared_pg"},
       container_inspection(state_of("exited", 0), volume_mounts("shared_pg")),
       {PgMajorCheck::Mismatch{kMismatch17Over16}}, {"image inspect", "run --rm"}, unended},
      {"stopped cleanly on the volume after a restore that ended, its copy kept", {"shared_pg"},
       container_inspection(state_of("exited", 0), volume_mounts("shared_pg")), {PgMajorCheck::Compatible{}},
       {"image inspect", "container inspect"}, ended_with_copies},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    ScratchFolder hub;
    put(hub.path / "docker-compose.yaml", compose);
    if (c.restore) {
      // The record must be in the hub folder before the check runs; a failed save ends the whole
      // test, since the case would otherwise pass for a hub without a restore.
      ASSERT_TRUE(save_restore_record(hub.path, *c.restore)) << c.what;
    }
    const auto config = hub_with_mount(std::nullopt);
    fake.answer("image-inspect-postgres_17", R"([{"Id":"sha256:1","Config":{"Env":["PG_MAJOR=17"]}}])");
    fake.answer("container", c.inspection);
    // The volume would always read as 16 against an image of 17, so a case expecting Compatible
    // fails if its data is read after all.
    fake.answer("run", "16\n");
    EngineFacts facts(hub.path);
    ContainerRecord db;
    db.id = "c1";
    db.image_id = "sha256:1";
    db.state = "exited";
    db.service = "db";
    db.labels = std::map<std::string, std::string>{{"com.docker.compose.service", "db"}};
    facts.know_containers({db});
    // Hands over the listing of volumes, which stands in for `volume inspect`: a name missing from
    // it is taken as a volume that does not exist.
    facts.know_volumes(c.volumes);
    EXPECT_EQ(check_postgres_major(hub.path, config, "db", "postgres:17", &facts), c.check) << c.what;
    std::vector<std::string> asked;
    for (const auto& call : fake.calls()) {
      // Two words are enough to tell the runs apart, and the list keeps their order. Here the
      // image comes before the data, the reverse of the check made without facts.
      asked.push_back(call.args.size() < 2 ? call.args.at(0) : call.args[0] + " " + call.args[1]);
      if (call.args[0] == "run") {
        // Confirms that the volume being read is the one named in the compose file, mounted
        // read-only, and not the default name with the project's prefix.
        EXPECT_NE(std::find(call.args.begin(), call.args.end(), "type=volume,source=shared_pg,target=/pgdata,ro"),
                  call.args.end())
            << c.what;
      }
    }
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace zimbrel::core
