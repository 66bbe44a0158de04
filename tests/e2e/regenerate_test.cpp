/*
 * Runs `zimbrel hub regenerate` and the commands that can collide with it as the built program,
 * with a container engine behind it, and judges the outcome by the files in the hub folder, its
 * lock and the printed messages. Each test starts from a profile and a lock that already holds the
 * descriptions printed by two service images; a first regeneration then gives the state that the
 * test disturbs before it runs the program again. Comparing snapshots of the folder from before
 * and after shows whether a run wrote something it should not have. The last test builds its hubs
 * itself, because its folder is moved away while the command works in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/generate/shared.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// Every file under the folder by its relative path, except the compose file's previous version.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // The map is keyed by relative path and holds whole contents, so comparing two snapshots with ==
  // catches added, removed and altered files alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), folder).generic_string();
    // A second run leaves this backup behind even when it changes nothing else, so counting it
    // would make two equal hubs look different.
    if (relative != "docker-compose.yaml.bak") files.emplace(relative, slurp(entry.path()));
  }
  return files;
}

// A hub folder from the fixture profile, with the self-descriptions its images give recorded in
// its lock, as a hub that was created earlier holds them.
fs::path make_described_hub(Sandbox& sandbox, const std::vector<std::string>& images) {
  const fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml",
                      slurp(fs::path(ZIMBREL_TEST_DATA) / "regenerate" / "two_services.yaml"));
  // The lock starts without `files`, `layout`, `generated_by` or `rendered`, so a test that finds
  // them later knows that the regeneration wrote them.
  nlohmann::json lock = {{"version", 1}, {"described", nlohmann::json::object()}, {"history", nlohmann::json::array()}};
  for (const auto& image : images) {
    // Run without a command, the image prints its description as JSON on standard output. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    RunResult described = docker({"run", "--rm", image});
    EXPECT_TRUE(described.ok()) << described.describe();
    // Takes the name between the slash and the tag. In "yormund/tarrow:7" the slash is at 7 and
    // the colon at 14, so substr(8, 6) gives "tarrow". The image must have one slash and a tag; a
    // registry address with a port in front would give the wrong key.
    const std::string host = image.substr(image.find('/') + 1, image.find(':') - image.find('/') - 1);
    lock["described"][host] = {{"image", image}, {"description", nlohmann::json::parse(described.out)}};
  }
  Sandbox::write_file(hub / "hub_lock.json", lock.dump(2) + "\n");
  return hub;
}

// Gives each test its own sandbox and a described hub that has not been generated yet, so a test
// that needs the generated files calls regenerate() first.
class RegenerateHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL returns from SetUp, and GoogleTest then skips the test body, so a missing engine shows
    // up as one clear failure instead of many odd ones.
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = make_described_hub(sandbox_, {"yormund/tarrow:7", "yormund/pimsel:7"});
  }
  // Passes --yes because the program has no one to ask here; without it the command refuses, as a
  // test below shows.
  RunResult regenerate() const { return sandbox_.zimbrel({"hub", "regenerate", "--yes", hub_.string()}); }

  Sandbox sandbox_;
  fs::path hub_;
};

TEST_F(RegenerateHub, WritesTheWholeSetRecordsItAndASecondRunChangesNothing) {
  RunResult first = regenerate();
  ASSERT_TRUE(first.ok()) << first.describe();
  EXPECT_NE(first.err.find("The hub's files are what this Zimbrel generates."), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Nothing running has changed yet: `zimbrel restart` makes the hub read them."),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("The engine accepts the compose file."), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("new "), std::string::npos) << "the profile already holds what the images ask for";

  const auto lock = nlohmann::json::parse(slurp(hub_ / "hub_lock.json"));
  EXPECT_EQ(lock.at("layout"), 7);
  EXPECT_EQ(lock.at("generated_by"), "0.20.0");
  for (const char* path : {"docker-compose.yaml", "configs/Caddyfile", "configs/rustfs_init.yaml",
                           "configs/tarrow.yaml", "configs/pimsel.yaml"}) {
    // Asserted before the lookup, because at() throws on a missing key and the message would not
    // say which path was absent. The recorded value is the SHA-256 of the file's bytes as they lie
    // on disk.
    ASSERT_TRUE(lock.at("files").contains(path)) << path;
    EXPECT_EQ(lock.at("files").at(path), core::sha256_hex(slurp(hub_ / path))) << path;
  }
  // Together with the loop above this fixes the set exactly: those five paths are recorded and no
  // sixth.
  EXPECT_EQ(lock.at("files").size(), 5U) << lock.at("files").dump();
  const std::string pimsel = slurp(hub_ / "configs/pimsel.yaml");
  EXPECT_NE(pimsel.find("service: pimsel"), std::string::npos) << pimsel;
  EXPECT_TRUE(lock.at("rendered").contains("pimsel"));

  // Asks the engine's own compose command to parse the file, independently of what the program
  // said about it. Nothing is started.
  RunResult accepted = sandbox_.compose(hub_, {"config", "--quiet"});
  EXPECT_TRUE(accepted.ok()) << accepted.describe();

  // The snapshot includes hub_lock.json, so the second run must leave the lock the same byte for
  // byte: a fresh time or a new history entry would fail the comparison.
  const auto before = snapshot(hub_);
  RunResult second = regenerate();
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(snapshot(hub_), before);
  // The backup is checked by itself since the snapshot leaves it out. As the second run generates
  // the same text, the previous version equals the current one.
  EXPECT_EQ(slurp(hub_ / "docker-compose.yaml.bak"), before.at("docker-compose.yaml"));
}

TEST_F(RegenerateHub, AStaleRecordedFileIsPruned) {
  ASSERT_TRUE(regenerate().ok());
  ASSERT_TRUE(fs::exists(hub_ / "configs/pimsel.yaml"));
  // pimsel stays enabled but loses its image: it is no longer deployed.
  const std::string profile = slurp(hub_ / "hub_config.yaml");
  // The pattern starts at the line break before the image line and stops before the one after it,
  // so the line disappears without leaving a blank one.
  const std::string without = std::regex_replace(profile, std::regex("\n *image: yormund/pimsel:7"), "");
  // If the fixture's wording changed, the pattern would match nothing and the test would go on
  // with an unchanged profile; this stops it first.
  ASSERT_NE(without, profile);
  Sandbox::write_file(hub_ / "hub_config.yaml", without);

  RunResult again = regenerate();
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_FALSE(fs::exists(hub_ / "configs/pimsel.yaml"));
  EXPECT_TRUE(fs::exists(hub_ / "configs/tarrow.yaml"));
  const auto lock = nlohmann::json::parse(slurp(hub_ / "hub_lock.json"));
  // Pruning has to reach both places. A path left in the lock after its file is gone would
  // describe a file that the hub no longer has.
  EXPECT_FALSE(lock.at("files").contains("configs/pimsel.yaml")) << lock.at("files").dump();
  EXPECT_TRUE(lock.at("files").contains("configs/tarrow.yaml"));
  EXPECT_EQ(slurp(hub_ / "docker-compose.yaml").find("pimsel:"), std::string::npos);
}

TEST_F(RegenerateHub, AnOverrideIsHandedToTheServiceImageNotMergedByTheProgram) {
  ASSERT_TRUE(regenerate().ok());
  const auto before = snapshot(hub_);
  // One key that changes how the service logs and one that changes its port. The port is the
  // telling one: if the program acted on the override itself, the compose file or the Caddyfile
  // could change too, and both are compared below.
  const std::string override_text = "log_level: debug\nport: 9999\n";
  Sandbox::write_file(hub_ / "overrides/pimsel.yaml", override_text);

  RunResult again = regenerate();
  ASSERT_TRUE(again.ok()) << again.describe();
  const std::string pimsel = slurp(hub_ / "configs/pimsel.yaml");
  EXPECT_NE(pimsel.find("log_level: debug"), std::string::npos) << pimsel;
  EXPECT_NE(pimsel.find("port: 9999"), std::string::npos) << pimsel;
  // The override belongs to the user, so the run reads it and leaves its bytes as they were.
  EXPECT_EQ(slurp(hub_ / "overrides/pimsel.yaml"), override_text);
  EXPECT_EQ(slurp(hub_ / "configs/tarrow.yaml"), before.at("configs/tarrow.yaml"));
  EXPECT_EQ(slurp(hub_ / "docker-compose.yaml"), before.at("docker-compose.yaml"));
  EXPECT_EQ(slurp(hub_ / "configs/Caddyfile"), before.at("configs/Caddyfile"));
}

TEST_F(RegenerateHub, ServicesTrustTheIssuerOfTheHubsAuthorization) {
  ASSERT_TRUE(regenerate().ok());
  // Shows that the issuer is absent beforehand, so that finding it later can be put down to the
  // credentials file. The server is on another host, so its address cannot satisfy the search
  // either.
  EXPECT_EQ(slurp(hub_ / "configs/pimsel.yaml").find("issuer.example.org"), std::string::npos);
  const nlohmann::json credentials = {
      {"version", 1},
      {"server", "https://coord.example.org"},
      {"identifier", "lab-hub"},
      {"authorizedAt", "2026-01-02T03:04:05Z"},
      {"issuer", "https://issuer.example.org/o"},
      {"envelope", {{"token_type", "Bearer"}, {"access_token", "token"}, {"client_id", "client"}}},
      {"advertised_hosts", nlohmann::json::array()}};
  Sandbox::write_file(hub_ / "hub_credentials.json", credentials.dump(2) + "\n");
  RunResult again = regenerate();
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_NE(slurp(hub_ / "configs/pimsel.yaml").find("https://issuer.example.org/o"), std::string::npos);
}

// psql in the hub's database container, retried while the server starts.
RunResult psql_until_it_answers(const Sandbox& sandbox, const fs::path& hub, const std::string& sql) {
  RunResult answer;
  // Up to 120 tries with half a second between them, so about a minute of waiting plus the time
  // the tries take. When all fail, the last result is returned and the caller's check on ok() can
  // show its error.
  for (int i = 0; i < 120; ++i) {
    // -T asks for no terminal, and -tA prints bare rows without headings or padding, so `SELECT 1`
    // gives exactly "1" and a line break.
    answer = sandbox.compose(hub, {"exec", "-T", "db", "psql", "-U", "postgres", "-tAc", sql});
    if (answer.ok()) break;
    std::this_thread::sleep_for(500ms);
  }
  return answer;
}

TEST_F(RegenerateHub, ADatabaseANewContractAsksForIsCreatedWithTheDatabaseStoppedAgain) {
  ASSERT_TRUE(regenerate().ok());
  // The database has been set up once, and is stopped.
  ASSERT_TRUE(sandbox_.compose(hub_, {"up", "-d", "--no-deps", "db"}).ok());
  ASSERT_TRUE(psql_until_it_answers(sandbox_, hub_, "SELECT 1").ok());
  ASSERT_TRUE(sandbox_.compose(hub_, {"stop", "db"}).ok());
  auto lock = nlohmann::json::parse(slurp(hub_ / "hub_lock.json"));
  // Changing the recorded description makes the profile lag behind what the service asks for. The
  // database is named from the service and the entry: `pimsel` and `search` give pimsel_search.
  lock["described"]["pimsel"]["description"]["needs"]["databases"] = {"main", "search"};
  Sandbox::write_file(hub_ / "hub_lock.json", lock.dump(2) + "\n");

  // Called directly instead of through regenerate() to give it 300 seconds, since this run must
  // also bring up the stopped database and work in it.
  RunResult again = sandbox_.zimbrel({"hub", "regenerate", "--yes", hub_.string()}, with_timeout(300s));
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_NE(again.err.find("  new database: pimsel_search\n"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("Creating the database pimsel_search\u2026"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Waiting for the database"), std::string::npos) << again.err;
  // Compares positions in the output: the summary of the files must come before the reminder that
  // nothing running has changed.
  EXPECT_LT(again.err.find("The hub's files are what this Zimbrel generates."),
            again.err.find("Nothing running has changed yet"))
      << again.err;
  // The database was stopped before the run, so it must be stopped after it. The container must
  // also still exist, because at() throws if its name is not in the list.
  EXPECT_EQ(project_containers(Sandbox::project_of(hub_)).at(Sandbox::project_of(hub_) + "-db-1"), "exited");

  ASSERT_TRUE(sandbox_.compose(hub_, {"up", "-d", "--no-deps", "db"}).ok());
  RunResult found =
      psql_until_it_answers(sandbox_, hub_, "SELECT 1 FROM pg_database WHERE datname = 'pimsel_search'");
  EXPECT_TRUE(found.ok()) << found.describe();
  // The query succeeds with empty output when no row matches, so the exit code alone would not
  // prove that the database exists; the printed 1 does.
  EXPECT_EQ(found.out, "1\n");
}

TEST_F(RegenerateHub, RefusesWithoutConfirmationOrAfterAnUnfinishedUpdate) {
  RunResult unconfirmed = sandbox_.zimbrel({"hub", "regenerate", hub_.string()});
  EXPECT_EQ(unconfirmed.exit_code, 1) << unconfirmed.describe();
  EXPECT_NE(unconfirmed.err.find("pass --yes to confirm"), std::string::npos) << unconfirmed.err;
  // No regeneration has succeeded yet in this test, so a compose file here could have come only
  // from the refused run.
  EXPECT_FALSE(fs::exists(hub_ / "docker-compose.yaml"));

  auto lock = nlohmann::json::parse(slurp(hub_ / "hub_lock.json"));
  lock["unfinished"] = {5};
  Sandbox::write_file(hub_ / "hub_lock.json", lock.dump(2) + "\n");
  const auto before = snapshot(hub_);
  // This call does pass --yes, so the refusal comes from the unfinished update and not from a
  // missing confirmation.
  RunResult refused = regenerate();
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_NE(refused.err.find("this hub's last update did not finish"), std::string::npos) << refused.err;
  // The lock is part of the snapshot, so the refusal must also leave the `unfinished` entry in
  // place.
  EXPECT_EQ(snapshot(hub_), before);
}

// `compose edit` holds the hub only while it writes: a regeneration runs while the editor is open,
// and the edit, made on the text from before it, is kept aside rather than written over its work.
TEST_F(RegenerateHub, AComposeEditOpenDuringARegenerationIsKeptAsideNotWrittenOverIt) {
  ASSERT_TRUE(regenerate().ok());
  // The extra line marks the text the editor opens. Generated text does not contain it, so its
  // absence later shows that the regeneration replaced the file.
  Sandbox::write_file(hub_ / "docker-compose.yaml", slurp(hub_ / "docker-compose.yaml") + "# by hand\n");
  const fs::path started = sandbox_.root() / "editor-started";
  const fs::path go = sandbox_.root() / "editor-go";
  const fs::path editor = sandbox_.root() / "editor.sh";
  // The loop `for f; do :; done` leaves the last argument, the file to edit, in f. The script
  // writes that path to `started`, waits for `go` for at most 1200 steps of 0.1 seconds, or two
  // minutes, and then appends its own line. The two files let the test decide what happens while
  // the editor is open.
  Sandbox::write_file(editor, "#!/bin/sh\nfor f; do :; done\necho \"$f\" > '" + started.string() +
                                  "'\ni=0\nwhile [ ! -e '" + go.string() +
                                  "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                  "printf '# mine\\n' >> \"$f\"\n");
  fs::permissions(editor, fs::perms::owner_all);

  PtyChild edit(sandbox_, {"compose", "edit", hub_.string()}, sandbox_.root(), {{"VISUAL", editor.string()}});
  // Waits at most a minute for the editor. Regenerating before it has opened the file would test
  // an ordinary edit and not the collision.
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(started)) << "the editor did not start";
  const RunResult regenerated = regenerate();
  ASSERT_TRUE(regenerated.ok()) << regenerated.describe();
  const std::string written = slurp(hub_ / "docker-compose.yaml");
  ASSERT_EQ(written.find("# by hand"), std::string::npos) << "the regeneration wrote the file anew";
  // Releases the editor. This must come after the regeneration has finished and its file has been
  // read into `written`.
  Sandbox::write_file(go, "");

  EXPECT_EQ(edit.wait(), 1) << edit.shown();
  // The script wrote the path with echo, so the trailing line break has to go before it can be
  // used as a path. For an empty file find_last_not_of gives npos, and adding 1 wraps to 0, which
  // erases nothing more than the empty string.
  std::string copy = slurp(started);
  copy.erase(copy.find_last_not_of('\n') + 1);
  EXPECT_NE(edit.shown().find("the edited text was not installed; it is kept in " + copy), std::string::npos)
      << edit.shown();
  EXPECT_NE(edit.shown().find("the compose file was changed while the editor was open"), std::string::npos)
      << edit.shown();
  EXPECT_EQ(slurp(hub_ / "docker-compose.yaml"), written) << "the regeneration's file stands";
  // The two lines must stand next to each other: the first comes from the text as it was opened,
  // the second from the editor.
  EXPECT_NE(slurp(copy).find("# by hand\n# mine\n"), std::string::npos) << "the edit is kept whole";
  // The command leaves the kept copy for the user, so the test has to remove its folder itself.
  fs::remove_all(fs::path(copy).parent_path());
}

// A hub folder moved while a command renders in it: the writes made before the move went with the
// folder, none is made after it (the old path does not come back), and the command says where the
// hub went.
TEST(MovedDuringACommand, NothingComesBackAtTheOldPathAndTheCommandSaysWhereTheHubWent) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  // Looked up before the shim below comes into play. The shim hands over to this program by name,
  // and a plain `docker` there would find the shim again.
  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the hub's path follows
  };
  // The hub's path is appended to both lists: in the first it becomes the value of --in, in the
  // second it is the positional argument.
  const Case cases[] = {
      {"config set", {"config", "set", "tarrow", "log.level", "debug", "--in"}},
      {"hub regenerate", {"hub", "regenerate", "--yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const fs::path hub = make_described_hub(sandbox, {"yormund/tarrow:7", "yormund/pimsel:7"});
    const RunResult first = sandbox.zimbrel({"hub", "regenerate", "--yes", hub.string()});
    ASSERT_TRUE(first.ok()) << first.describe();
    // Without its config the service's image renders it again.
    ASSERT_TRUE(fs::remove(hub / "configs" / "tarrow.yaml"));

    // The engine's client moves the folder away as the first render starts, then renders.
    const fs::path moved = sandbox.root() / "moved-hub";
    const fs::path shim = sandbox.root() / "shim";
    // The folder is moved when the arguments start with `run` and contain `render`, and only while
    // the new place does not exist yet. Without that test a later render would move a folder that
    // had come back at the old path into the moved one, hiding what this test looks for. In all
    // cases the arguments then go on to the real engine unchanged.
    Sandbox::write_file(shim / "docker", "#!/bin/sh\nif [ \"$1\" = run ] && [ ! -e '" + moved.string() +
                                             "' ]; then for a in \"$@\"; do if [ \"$a\" = render ]; then mv '" +
                                             hub.string() + "' '" + moved.string() + "'; break; fi; done; fi\nexec '" +
                                             real + "' \"$@\"\n");
    fs::permissions(shim / "docker", fs::perms::owner_all);
    RunOptions options;
    options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::string> args = c.args;
    args.push_back(hub.string());
    const RunResult run = sandbox.zimbrel(args, options);
    // Without the move the remaining checks would mean nothing, so the case stops here if the shim
    // did not act.
    ASSERT_TRUE(fs::is_directory(moved)) << "the render moved the folder: " << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_NE(run.err.find(hub.string() + " was moved while `zimbrel "), std::string::npos) << run.err;
    // The message gives the resolved path, so the expected one is resolved too; otherwise a
    // temporary folder reached through a symbolic link would not match.
    EXPECT_NE(run.err.find("and the hub is now at " + fs::canonical(moved).string() + "."), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Nothing was written at the old path"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("nothing was kept"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("The hub's files are what this Zimbrel generates"), std::string::npos) << run.err;
    std::string came_back;
    // symlink_status does not follow links, so even a dangling link at the old path counts as
    // something that came back. The listing serves the failure message below.
    if (fs::exists(fs::symlink_status(hub)))
      for (const auto& entry : fs::recursive_directory_iterator(hub)) came_back += entry.path().string() + "\n";
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub))) << "the old path came back:\n" << came_back;
    EXPECT_TRUE(fs::exists(moved / "hub_config.yaml"));
  }
}

}  // namespace
}  // namespace zimbrel::e2e
