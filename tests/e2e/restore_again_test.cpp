// Restores over data an earlier restore or a clean stop left, as the built program on the real engine:
// another hub's dump replayed a second time ends as whole as the first, and a raw copy of another
// major's files is read for what it is, not vouched for by the database that stopped on the old data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A hub of pimsel behind the gateway whose database role is `user`.
std::string profile_with_role(const Sandbox& box, const fs::path& hub, const std::string& user) {
  StandinHub stand_in;
  stand_in.port = free_port();
  stand_in.network = "zimbrel-ra-" + Sandbox::project_of(hub);
  std::string profile = standin_hub_profile(stand_in);
  const std::string role = "postgres_user: postgres";
  profile.replace(profile.find(role), role.size(), "postgres_user: " + user);
  (void)box;
  return profile;
}

// The source hub is made, filled, stopped and backed up once: its role is not the target's.
class RestoreAgain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (engine_problem()) return;
    box_ = new Sandbox();
    source_ = new fs::path(box_->make_folder("ferry"));
    setup_error_ = new std::string(set_up_source());
  }
  static std::string set_up_source() {
    Sandbox::write_file(*source_ / "hub_config.yaml", profile_with_role(*box_, *source_, "ferrow"));
    if (auto failed = start_standin_hub(*box_, *source_)) return *failed;
    const RunResult filled = sql(*source_, "ferrow", "pimsel_main",
                                 "CREATE TABLE cargo (item text); INSERT INTO cargo VALUES ('rope'), ('tar');");
    if (!filled.ok()) return "filling the source: " + filled.describe();
    RunOptions options = in_folder(*source_);
    options.timeout = std::chrono::minutes(3);
    if (const RunResult stopped = box_->zimbrel({"stop"}, options); !stopped.ok()) return "stop: " + stopped.describe();
    options.timeout = std::chrono::minutes(5);
    const RunResult taken = box_->zimbrel({"backup", (box_->root() / "backups").string()}, options);
    if (!taken.ok()) return "backup: " + taken.describe();
    backup_ = new fs::path(trimmed(taken.out));
    return {};
  }
  static void TearDownTestSuite() {
    if (box_ != nullptr) {
      for (const auto& volume : lines(docker({"volume", "ls", "-q", "--filter", "name=_before_restore_"}).out)) {
        if (volume.starts_with(Sandbox::project_of(*source_)) || volume.starts_with(target_project_))
          docker({"volume", "rm", "-f", volume});
      }
    }
    delete box_;
    delete source_;
    delete backup_;
    delete setup_error_;
    box_ = nullptr;
    source_ = nullptr;
    backup_ = nullptr;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    ASSERT_NE(box_, nullptr);
    if (!setup_error_->empty()) FAIL() << *setup_error_;
    ASSERT_NE(backup_, nullptr);
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  static RunResult sql(const fs::path& hub, const std::string& user, const std::string& database,
                       const std::string& statements) {
    return box_->compose(hub, {"exec", "-T", "db", "psql", "-X", "-v", "ON_ERROR_STOP=1", "-qAt", "-U", user, "-d",
                               database, "-c", statements});
  }
  static RunResult restore(const fs::path& hub, std::vector<std::string> extra) {
    std::vector<std::string> args{"restore"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options = in_folder(hub);
    options.timeout = std::chrono::minutes(8);
    return box_->zimbrel(args, options);
  }

  static Sandbox* box_;
  static fs::path* source_;
  static fs::path* backup_;
  static std::string* setup_error_;
  static std::string target_project_;
};

Sandbox* RestoreAgain::box_ = nullptr;
fs::path* RestoreAgain::source_ = nullptr;
fs::path* RestoreAgain::backup_ = nullptr;
std::string* RestoreAgain::setup_error_ = nullptr;
std::string RestoreAgain::target_project_ = "\x01";

// The first replay leaves the source's role owning template1 and postgres; the second drops that
// role before it drops those databases, and must still end whole.
TEST_F(RestoreAgain, AnotherHubsDumpReplayedASecondTimeEndsWhole) {
  const fs::path target = box_->make_folder("dock");
  target_project_ = Sandbox::project_of(target);
  Sandbox::write_file(target / "hub_config.yaml", profile_with_role(*box_, target, "postgres"));
  ASSERT_EQ(regenerate_standin_hub(*box_, target), std::nullopt);

  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    const RunResult restored = restore(target, {backup_->string(), "--yes"});
    EXPECT_EQ(restored.exit_code, 0) << restored.describe();
    EXPECT_THAT(restored.err, HasSubstr("  \u2713 Restored, and all "));
    EXPECT_THAT(restored.err, Not(HasSubstr("cannot be dropped")));
    const RunResult rows = sql(target, "postgres", "pimsel_main", "SELECT string_agg(item, ',' ORDER BY item) FROM cargo");
    ASSERT_TRUE(rows.ok()) << rows.describe();
    EXPECT_EQ(trimmed(rows.out), "rope,tar");
  }

  // A statement that does fail is what the last line names: the role owns a table in a database
  // that the dump does not replace, and so cannot be dropped.
  ASSERT_TRUE(sql(target, "postgres", "postgres", "CREATE DATABASE outside_backup").ok());
  const RunResult anchored =
      sql(target, "postgres", "outside_backup", "CREATE TABLE anchor (v int); ALTER TABLE anchor OWNER TO ferrow");
  ASSERT_TRUE(anchored.ok()) << anchored.describe();
  const RunResult blocked = restore(target, {backup_->string(), "--yes"});
  EXPECT_EQ(blocked.exit_code, 1) << blocked.describe();
  const auto said = lines(blocked.err);
  ASSERT_FALSE(said.empty());
  EXPECT_THAT(said.back(), HasSubstr("DROP ROLE IF EXISTS ferrow;")) << blocked.err;
  EXPECT_THAT(said.back(), HasSubstr("cannot be dropped because some objects depend on it")) << blocked.err;
  EXPECT_THAT(blocked.err, Not(HasSubstr("not every service is healthy")));
}

// The source hub stopped cleanly on its volume; its backup's files, said to be of another major, are
// copied back raw. The start that follows reads the major of the files, and leaves nothing
// crash-looping.
TEST_F(RestoreAgain, ARawCopyIsNotVouchedForByTheDatabaseThatStoppedOnTheOldData) {
  const std::string project = Sandbox::project_of(*source_);
  const auto db_state = [&] {
    return trimmed(docker({"inspect", "-f", "{{.State.Status}} {{.State.ExitCode}}", project + "-db-1"}).out);
  };
  ASSERT_EQ(db_state(), "exited 0") << "the database stopped cleanly on the data it wrote";
  const fs::path spoiled = box_->root() / "older-major";
  fs::copy(*backup_, spoiled, fs::copy_options::recursive);
  Sandbox::write_file(spoiled / "postgres" / "data" / "PG_VERSION", "14\n");

  const RunResult restored = restore(*source_, {spoiled.string(), "--raw", "--skip-minio", "--yes"});
  EXPECT_EQ(restored.exit_code, 1) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("Copying the database files back"));
  EXPECT_THAT(restored.err, HasSubstr("this hub's data was written by Postgres 14")) << restored.describe();
  EXPECT_THAT(db_state(), Not(HasSubstr("running"))) << "Postgres was not started on the files of another major";
  EXPECT_THAT(db_state(), Not(HasSubstr("restarting")));
}

}  // namespace
}  // namespace zimbrel::e2e
