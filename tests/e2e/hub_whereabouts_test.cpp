// The machine's registry says where each hub is, by the hub's id: a row follows its own hub and no
// other, a folder put back at its path is the hub, settling cut short at any step is finished by
// the next command, a record that disagrees with the id file and the objects takes nothing, and
// where the evidence does not decide, nothing is removed, stopped or made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/started_hub.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kKilled = 128 + 9;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A registry row as the file holds it.
struct Row {
  std::string name;
  std::string path;
  std::string hub_id;  // empty in a row of the earlier release
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.name << " at " << row.path << " (" << (row.hub_id.empty() ? "no hub id" : row.hub_id) << ")";
}

class HubWhereabouts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  void TearDown() override {
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) box_.run({"umount", "-l", at->string()});
    std::set<std::string> ids;
    for (const auto& hub : hubs_) ids.insert(hub.id);
    for (const auto& id : extra_ids_) ids.insert(id);
    for (const auto& id : ids)
      if (!id.empty()) remove_marked(id);
    box_.tear_down_projects();
  }

  // Starts stand-in hubs side by side, each with its database row, and registers them as the
  // program registers a hub: a row the earlier release wrote, which the first command completes.
  void start(const std::vector<std::string>& names, const fs::path& parent = {}) {
    std::vector<fs::path> folders;
    for (const auto& name : names) {
      fs::path folder = box_.make_folder(name);
      if (!parent.empty()) {
        fs::remove(folder);
        folder = parent / folder.filename();
        fs::create_directories(folder);
      }
      folders.push_back(folder);
    }
    std::vector<std::expected<StartedHub, std::string>> started(names.size(), std::unexpected(std::string("not run")));
    {
      std::vector<std::jthread> starts;
      for (std::size_t i = 0; i < names.size(); ++i)
        starts.emplace_back([&, i] { started[i] = start_hub_with_row(box_, names[i], folders[i], "kept by " + names[i]); });
    }
    std::vector<std::string> rows;
    for (auto& hub : started) {
      ASSERT_TRUE(hub) << hub.error();
      rows.push_back(earlier_registry_row(std::string(24, 'r') + std::to_string(10000000 + hubs_.size()), hub->name,
                                          hub->folder));
      hubs_.push_back(std::move(*hub));
    }
    write_registry(box_, rows);
    for (const auto& hub : hubs_) {
      const RunResult seen = in(hub.folder, {"status"});
      ASSERT_TRUE(seen.ok()) << seen.describe();
    }
  }

  RunResult in(const fs::path& folder, std::vector<std::string> args, RunOptions options = {}) const {
    args.emplace_back("--in");
    args.push_back(folder.string());
    options.timeout = std::chrono::minutes(4);
    return box_.zimbrel(args, std::move(options));
  }
  // A command run from the sandbox's root, naming its target in its arguments.
  RunResult outside(const std::vector<std::string>& args) const {
    RunOptions options = in_folder(box_.root());
    options.timeout = std::chrono::minutes(4);
    return box_.zimbrel(args, options);
  }

  // The registry's rows, as the file holds them.
  std::vector<Row> rows() const {
    const auto document = nlohmann::json::parse(slurp(box_.data_dir() / "deployments.json"), nullptr, false);
    std::vector<Row> out;
    if (!document.is_object() || !document.contains("deployments")) {
      ADD_FAILURE() << "the registry does not read: " << slurp(box_.data_dir() / "deployments.json");
      return out;
    }
    for (const auto& row : document["deployments"])
      out.push_back({row.value("name", ""), row.value("path", ""), row.value("hubId", "")});
    return out;
  }
  // The rows that name the folder.
  std::vector<Row> rows_at(const fs::path& folder) const {
    std::vector<Row> out;
    for (const auto& row : rows())
      if (row.path == folder.string()) out.push_back(row);
    return out;
  }
  // The hub's row names its folder and its id, and no other row names that folder.
  void expect_row_follows(const StartedHub& hub, const std::string& after) const {
    EXPECT_EQ(rows_at(hub.folder), (std::vector<Row>{{hub.name, hub.folder.string(), hub.id}})) << after;
    std::size_t own = 0;
    for (const auto& row : rows()) own += row.hub_id == hub.id ? 1 : 0;
    EXPECT_EQ(own, 1u) << after << ": one row holds " << hub.id;
  }
  // `list` names the hub's folder under its name.
  void expect_listed(const StartedHub& hub, const std::string& after) const {
    const RunResult listed = box_.zimbrel({"list", "--json"});
    ASSERT_TRUE(listed.ok()) << listed.describe();
    const auto document = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(document.is_array()) << listed.out;
    std::vector<std::string> paths;
    for (const auto& row : document)
      if (row.value("name", "") == hub.name) paths.push_back(row.value("path", ""));
    EXPECT_EQ(paths, std::vector<std::string>{hub.folder.string()}) << after << ": " << listed.out;
  }

  // Every container, volume and network of the hub is as it was, with its database row.
  void expect_whole(const StartedHub& hub, const std::string& after) const {
    EXPECT_EQ(marked_objects(hub.id), hub.objects) << hub.name << " after " << after;
    EXPECT_EQ(hub.rows(box_), std::vector<std::string>{hub.kept}) << hub.name << " after " << after;
  }
  // The same when the hub's containers may have been made again under their names (after `up`):
  // its objects are its own, all of them run, its data is there, and the folder runs no other stack.
  void expect_runs_on_its_own(StartedHub& hub, const std::string& after) const {
    const auto now = marked_objects(hub.id);
    EXPECT_EQ(without_ids(now), without_ids(hub.objects)) << hub.name << " after " << after;
    EXPECT_EQ(hub.rows(box_), std::vector<std::string>{hub.kept}) << hub.name << " after " << after;
    // Another hub's containers made at this path before the folders moved are that hub's own.
    std::set<std::string> stacks = stacks_in(hub.folder);
    for (const auto& other : hubs_)
      if (other.id != hub.id) std::erase_if(stacks, [&](const std::string& stack) { return stack.ends_with(" " + other.id); });
    EXPECT_EQ(stacks, (std::set<std::string>{hub.project + " " + hub.id})) << hub.name << " after " << after;
    hub.objects = now;
  }
  // "project mark" of every container that compose made from the folder.
  static std::set<std::string> stacks_in(const fs::path& folder) {
    const RunResult listed =
        docker({"ps", "-a", "--filter", "label=com.docker.compose.project.working_dir=" + folder.string(), "--format",
                "{{.Label \"com.docker.compose.project\"}} {{.Label \"zimbrel.hub\"}}"});
    const auto lines = lines_of(listed.out);
    return {lines.begin(), lines.end()};
  }
  // `status` sees the hub running.
  void expect_status_running(const fs::path& folder, const std::string& after) const {
    const RunResult status = in(folder, {"status"});
    EXPECT_TRUE(status.ok()) << after << ": " << status.describe();
    EXPECT_THAT(status.err, Not(HasSubstr("Nothing running."))) << after;
    EXPECT_THAT(status.err, Not(HasSubstr("a copy of the hub"))) << after;
  }
  // `up` there runs the hub on its own objects.
  void expect_up_on_its_own(StartedHub& hub, const std::string& after) {
    const RunResult up = in(hub.folder, {"up"});
    EXPECT_TRUE(up.ok()) << after << ": " << up.describe();
    EXPECT_THAT(up.err, Not(HasSubstr("a copy of the hub"))) << after;
    expect_runs_on_its_own(hub, after + ", then up");
  }
  // Destroyed by `target` (a name or a path): nothing of the hub is left, its row neither.
  void expect_destroyed_by(const StartedHub& hub, const std::string& target) {
    const RunResult destroyed = outside({"destroy", target, "--yes", "--local-only"});
    EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
    EXPECT_EQ(marked_objects(hub.id), std::vector<std::string>{}) << "destroy " << target;
    EXPECT_FALSE(fs::exists(hub.folder)) << "destroy " << target;
    for (const auto& row : rows()) EXPECT_NE(row.hub_id, hub.id) << "destroy " << target << " left " << row;
  }

  // A copy of the folder as `cp -a` makes it, in a folder whose compose project is torn down.
  fs::path copy_of(const fs::path& folder, const std::string& name) {
    const fs::path where = box_.make_folder(name);
    fs::remove(where);
    const RunResult copied = box_.run({"cp", "-a", folder.string(), where.string()});
    EXPECT_TRUE(copied.ok()) << copied.describe();
    return where;
  }
  // Binds `from` onto a new folder `to`, unbound when the test ends.
  void bind(const fs::path& from, const fs::path& to) {
    fs::create_directories(from);
    fs::create_directories(to);
    const RunResult mounted = box_.run({"mount", "--bind", from.string(), to.string()});
    ASSERT_TRUE(mounted.ok()) << mounted.describe();
    mounts_.push_back(to);
  }

  // Another process holding the registry's lock until it goes.
  std::unique_ptr<Child> hold_registry() const {
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{"flock", (box_.data_dir() / "deployments.json.lock").string(), "sh", "-c",
                                 "echo held; exec sleep 300"},
        RunOptions{});
    EXPECT_TRUE(holder->wait_for_output("held", std::chrono::seconds(30))) << "the lock was not taken";
    return holder;
  }
  // A command in a folder that the evidence leaves undecided: it says so once, naming where the hub
  // was made, and nothing of the hub is removed, stopped or made.
  void expect_untouched_by(const StartedHub& hub, const fs::path& folder, const fs::path& made_in,
                           const std::vector<std::string>& args) const {
    const RunResult run = in(folder, args);
    const std::string what = args[0] + " in " + folder.string();
    EXPECT_EQ(occurrences(run.err, "Which hub "), 1u) << what << ": " << run.describe();
    EXPECT_THAT(run.err, HasSubstr("made in " + made_in.string())) << what;
    EXPECT_THAT(run.err, HasSubstr("Nothing was removed, stopped or made.")) << what;
    EXPECT_THAT(run.err, Not(HasSubstr("is now a hub of its own"))) << what;
    EXPECT_EQ(marked_objects(hub.id), hub.objects) << "nothing is stopped or removed by " << what;
    EXPECT_EQ(hub.rows(box_), std::vector<std::string>{hub.kept}) << what;
    EXPECT_EQ(stacks_in(folder), std::set<std::string>{}) << "nothing is made by " << what;
    EXPECT_TRUE(fs::exists(folder / "hub_config.yaml")) << what;
    EXPECT_EQ(id_in(folder), hub.id) << what;
  }
  // The user says the folder is the hub, then starts it.
  void claim(StartedHub& hub, const std::string& after) {
    const RunResult claimed = in(hub.folder, {"hub", "regenerate", "--yes"});
    EXPECT_TRUE(claimed.ok()) << after << ": " << claimed.describe();
    EXPECT_THAT(claimed.err, HasSubstr("as you said")) << after;
    expect_up_on_its_own(hub, after);
  }
  static RunOptions killed_at(const std::string& step) {
    RunOptions options;
    options.env["ZIMBREL_TEST_KILL_AT"] = step;
    return options;
  }
  static RunOptions short_registry_wait() {
    RunOptions options;
    options.env["ZIMBREL_TEST_REGISTRY_WAIT_MS"] = "500";
    return options;
  }

  Sandbox box_;
  std::vector<StartedHub> hubs_;
  std::vector<std::string> extra_ids_;  // hubs the test made beside the started ones
  std::vector<fs::path> mounts_;
};

// Two registered hubs swap their folders' names: each row follows its own hub, and destroying one
// by name leaves the other whole.
TEST_F(HubWhereabouts, TwoHubsThatSwapFoldersKeepTheirOwnRows) {
  start({"blue", "green"});
  ASSERT_EQ(hubs_.size(), 2u);
  StartedHub& blue = hubs_[0];
  StartedHub& green = hubs_[1];
  const fs::path aside = box_.root() / "deployments" / "swap";
  fs::rename(blue.folder, aside);
  fs::rename(green.folder, blue.folder);
  fs::rename(aside, green.folder);
  std::swap(blue.folder, green.folder);

  for (const StartedHub* hub : {&blue, &green}) {
    expect_status_running(hub->folder, hub->name + " in its new folder");
    expect_whole(blue, "status in " + hub->name);
    expect_whole(green, "status in " + hub->name);
  }
  for (const StartedHub* hub : {&blue, &green}) {
    expect_row_follows(*hub, "the swap");
    expect_listed(*hub, "the swap");
  }
  expect_up_on_its_own(green, "the swap");
  expect_whole(blue, "up in green");

  expect_destroyed_by(blue, "blue");
  expect_whole(green, "destroy blue");
  expect_row_follows(green, "destroy blue");
  expect_status_running(green.folder, "destroy blue");
  expect_destroyed_by(green, green.folder.string());
}

// A hub moved aside before it first ran and forgotten, then a new hub made at its old path: the
// first command in the moved hub takes nothing of the new one's, and destroying the new one by name
// leaves the old. (While the old one's containers exist, create refuses the path: the compose
// project is taken.)
TEST_F(HubWhereabouts, AHubMovedAsideAndANewOneAtItsPathStayApart) {
  const fs::path path = box_.make_folder("lab");
  StartedHub old;
  old.name = "lab";
  old.project = Sandbox::project_of(path);
  old.kept = "kept by lab";
  StandinHub standin;
  standin.port = free_port();
  standin.network = "zimbrel-wh-" + old.project;
  old.network = standin.network;
  Sandbox::write_file(path / "hub_config.yaml", standin_hub_profile(standin));
  if (auto failed = regenerate_standin_hub(box_, path)) FAIL() << *failed;
  old.id = id_in(path);
  ASSERT_FALSE(old.id.empty());
  hubs_.push_back(old);
  write_registry(box_, {earlier_registry_row(std::string(32, 'l'), "lab", path)});
  ASSERT_TRUE(in(path, {"status"}).ok());

  old.folder = path.string() + "-old";
  fs::rename(path, old.folder);
  const RunResult forgot = outside({"forget", "lab"});
  ASSERT_TRUE(forgot.ok()) << forgot.describe();
  const RunResult created = outside({"hub", "create", path.string(), "--name", "fresh", "--server", "local", "--yes",
                                     "--identifier", "fresh", "--services", "pimsel", "--no-start", "--http-port",
                                     std::to_string(free_port()), "--https-port", std::to_string(free_port())});
  ASSERT_TRUE(created.ok()) << created.describe();
  StartedHub fresh;
  fresh.name = "fresh";
  fresh.folder = path;
  fresh.id = id_in(path);
  ASSERT_FALSE(fresh.id.empty());
  ASSERT_NE(fresh.id, old.id);
  extra_ids_.push_back(fresh.id);
  expect_row_follows(fresh, "hub create at the old path");

  // The moved hub's first command starts it.
  const RunResult up = in(old.folder, {"up"});
  ASSERT_TRUE(up.ok()) << up.describe();
  EXPECT_THAT(up.err, Not(HasSubstr("a copy of the hub")));
  const RunResult row = old.sql(box_, "CREATE TABLE keep_me (v text);\nINSERT INTO keep_me VALUES ('" + old.kept + "');\n");
  ASSERT_TRUE(row.ok()) << row.describe();
  old.objects = marked_objects(old.id);
  ASSERT_FALSE(old.objects.empty());
  hubs_.back() = old;
  EXPECT_EQ(id_in(old.folder), old.id);
  EXPECT_EQ(id_in(path), fresh.id);
  expect_row_follows(fresh, "up in the moved hub");
  expect_listed(fresh, "up in the moved hub");
  for (const auto& r : rows()) EXPECT_NE(r.hub_id, old.id) << "a forgotten hub stays forgotten: " << r;
  expect_status_running(old.folder, "up in the moved hub");
  expect_row_follows(fresh, "status in the moved hub");

  // The two folders make one compose project name, which holds the old hub's objects: the new
  // hub's destroy refuses and changes nothing, until the old one is gone.
  const RunResult refused = outside({"destroy", "fresh", "--yes", "--local-only"});
  EXPECT_NE(refused.exit_code, 0) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("of the hub in " + old.folder.string() + ", not of this folder, so nothing was changed"));
  expect_whole(old, "destroy fresh");
  EXPECT_TRUE(fs::exists(fresh.folder / "hub_config.yaml"));
  expect_row_follows(fresh, "destroy fresh");
  expect_status_running(old.folder, "destroy fresh");
  expect_destroyed_by(old, old.folder.string());
  expect_destroyed_by(fresh, "fresh");
}

// A hub's record edited by hand, or another hub's record put in its place: the folder keeps the
// identity its id file and its objects share, the command names the record for what it is, and
// neither hub's row nor stack changes.
TEST_F(HubWhereabouts, ARecordThatDisagreesTakesNothing) {
  start({"first", "second"});
  ASSERT_EQ(hubs_.size(), 2u);
  StartedHub& first = hubs_[0];
  StartedHub& second = hubs_[1];
  const fs::path record = first.folder / ".zimbrel" / "hub.json";
  const std::string own = slurp(record);
  ASSERT_FALSE(own.empty());
  const auto edited = [&](const std::string& key, const std::string& value) {
    auto document = nlohmann::ordered_json::parse(own);
    document[key] = value;
    return document.dump(2) + "\n";
  };
  const std::string edited_project = "ze2eedited" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string text;
    std::string said;  // how the command names the record
  };
  const std::vector<Case> cases{
      {"its path edited to the other hub's folder", edited("path", second.folder.string()),
       "This hub's record named the path " + second.folder.string() + ", which is another folder"},
      {"its project edited", edited("project", edited_project),
       record.string() + " named the compose project `" + edited_project + "`"},
      {"the other hub's record", slurp(second.folder / ".zimbrel" / "hub.json"),
       record.string() + " was the record of another hub (the one made in " + second.folder.string() + ", with the id " +
           second.id + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox::write_file(record, c.text);
    const RunResult status = in(first.folder, {"status"});
    EXPECT_TRUE(status.ok()) << status.describe();
    EXPECT_THAT(status.err, Not(HasSubstr("Nothing running.")));
    EXPECT_EQ(occurrences(status.err, c.said), 1u) << "the record is named once: " << status.err;
    EXPECT_THAT(status.err, Not(HasSubstr("a copy of the hub")));
    for (const StartedHub* hub : {&first, &second}) {
      expect_whole(*hub, "status");
      expect_row_follows(*hub, "status");
      expect_listed(*hub, "status");
    }
    EXPECT_EQ(id_in(first.folder), first.id);
    expect_up_on_its_own(first, c.what);
    EXPECT_EQ(project_containers(edited_project), (std::map<std::string, std::string>{})) << "no second stack";
    expect_whole(second, "up");
    expect_status_running(second.folder, "up in the first");
    Sandbox::write_file(record, own);
  }
  expect_destroyed_by(first, "first");
  expect_whole(second, "destroy first");
  expect_destroyed_by(second, second.folder.string());
}

// A folder put back from a file copy (cp -a, rm -rf, mv) stands at its own path with a new inode:
// it is the hub, runs on its own volumes, and destroy takes all of it.
TEST_F(HubWhereabouts, AFolderPutBackFromACopyIsTheHub) {
  start({"back"});
  ASSERT_EQ(hubs_.size(), 1u);
  StartedHub& hub = hubs_[0];
  const fs::path saved = hub.folder.string() + ".bak";
  ASSERT_TRUE(box_.run({"cp", "-a", hub.folder.string(), saved.string()}).ok());
  fs::remove_all(hub.folder);
  fs::rename(saved, hub.folder);

  const RunResult status = in(hub.folder, {"status"});
  EXPECT_TRUE(status.ok()) << status.describe();
  EXPECT_THAT(status.err, Not(HasSubstr("Nothing running.")));
  EXPECT_THAT(status.err, Not(HasSubstr("a copy of the hub")));
  expect_whole(hub, "status in the folder put back");
  EXPECT_EQ(id_in(hub.folder), hub.id);
  expect_row_follows(hub, "status in the folder put back");
  expect_listed(hub, "status in the folder put back");
  expect_up_on_its_own(hub, "the folder put back");
  // A put-back is a guess: a removal there waits for the user's answer.
  const RunResult guessed = outside({"destroy", "back", "--yes", "--local-only"});
  EXPECT_FALSE(guessed.ok()) << guessed.describe();
  EXPECT_THAT(guessed.err, HasSubstr("zimbrel hub regenerate --yes"));
  expect_whole(hub, "destroy before the answer");
  const RunResult answered = in(hub.folder, {"hub", "regenerate", "--yes"});
  EXPECT_TRUE(answered.ok()) << answered.describe();
  expect_destroyed_by(hub, "back");
}

// A running hub moved from one bind mount to another of the same file system (mv copies it, so it
// gets a new inode at a path no row names): a move and a copy of a moved hub cannot be told apart,
// so no command removes, stops or makes anything until the user says the folder is the hub.
TEST_F(HubWhereabouts, AMoveAcrossBindMountsIsNeverGuessed) {
  if (::geteuid() != 0) GTEST_FAIL() << "binding folders needs root";
  const fs::path disk = box_.root() / "disk";
  bind(disk / "one", box_.root() / "mnt-one");
  bind(disk / "two", box_.root() / "mnt-two");
  start({"carried"}, box_.root() / "mnt-one");
  ASSERT_EQ(hubs_.size(), 1u);
  StartedHub& hub = hubs_[0];
  const fs::path to = box_.root() / "mnt-two" / hub.folder.filename();
  const RunResult moved = box_.run({"mv", hub.folder.string(), to.string()});
  ASSERT_TRUE(moved.ok()) << moved.describe();
  const fs::path from = hub.folder;
  hub.folder = to;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"up"}, {"down", "--yes"}, {"purge", "--yes"}, {"destroy", "--yes", "--local-only"}})
    expect_untouched_by(hub, to, from, args);

  // Told that the folder is the hub, every command acts on its own objects.
  claim(hub, "the folder claimed as the hub");
  expect_row_follows(hub, "the folder claimed as the hub");
  expect_status_running(to, "the folder claimed as the hub");
  expect_destroyed_by(hub, to.string());
}

// A copy's first command killed at each step of settling, or meeting a registry another process
// holds: the next command finishes it, and whatever the copy runs is its own.
TEST_F(HubWhereabouts, ACopySettlingCutShortIsFinishedByTheNextCommand) {
  start({"orig"});
  ASSERT_EQ(hubs_.size(), 1u);
  StartedHub& original = hubs_[0];
  struct Instant {
    const char* step;  // where the first command is killed; empty: the registry is held instead
    bool earlier_row;  // a row of the earlier release names the copy's path
  };
  const std::vector<Instant> instants{{"copy-pending", false}, {"copy-id", false},     {"copy-compose", false},
                                      {"copy-row", true},      {"copy-record", false}, {"", true}};
  const std::vector<Row> registered = rows();
  for (const Instant& instant : instants) {
    const std::string what = *instant.step ? std::string("killed after ") + instant.step : "the registry held";
    SCOPED_TRACE(what);
    const fs::path copy = copy_of(original.folder, "copy");
    give_own_port(copy);
    const std::string copy_name = copy.filename().string();
    if (instant.earlier_row) {
      // The registry as it was, with a row the earlier release wrote for the copy's path.
      const std::string listed = slurp(box_.data_dir() / "deployments.json");
      auto document = nlohmann::ordered_json::parse(listed);
      document["deployments"].push_back(nlohmann::ordered_json::parse(
          earlier_registry_row(std::string(24, 'c') + std::to_string(10000000 + (&instant - instants.data())), copy_name, copy)));
      Sandbox::write_file(box_.data_dir() / "deployments.json", document.dump(2) + "\n");
    }
    if (*instant.step) {
      const RunResult cut = in(copy, {"status"}, killed_at(instant.step));
      EXPECT_EQ(cut.exit_code, kKilled) << cut.describe();
    } else {
      auto holder = hold_registry();
      const RunResult refused = in(copy, {"status"}, short_registry_wait());
      holder->stop(9);
      EXPECT_THAT(refused.err, HasSubstr("try again")) << refused.describe();
      EXPECT_THAT(refused.err, HasSubstr("the next command finishes settling it")) << refused.describe();
      EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "hub.json") &&
                   nlohmann::json::parse(slurp(copy / ".zimbrel" / "hub.json"), nullptr, false).value("id", "") != original.id)
          << "the copy's record says it is settled without its row";
    }
    expect_whole(original, "the cut command");
    expect_row_follows(original, "the cut command");

    const RunResult next = in(copy, {"status"});
    EXPECT_TRUE(next.ok()) << next.describe();
    const std::string id = id_in(copy);
    extra_ids_.push_back(id);
    EXPECT_NE(id, original.id);
    const auto record = nlohmann::json::parse(slurp(copy / ".zimbrel" / "hub.json"), nullptr, false);
    EXPECT_EQ(record.is_object() ? record.value("id", "") : "", id) << "the record is the copy's";
    const std::string compose = slurp(copy / "docker-compose.yaml");
    EXPECT_THAT(compose, Not(HasSubstr(original.id))) << "the compose file carries the copy's mark";
    EXPECT_THAT(compose, HasSubstr(id));
    EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "hub-settling.json"));
    // The copy's row, when it has one, is its own; the original's stays where it was.
    const std::vector<Row> copy_rows =
        instant.earlier_row ? std::vector<Row>{{copy_name, copy.string(), id}} : std::vector<Row>{};
    EXPECT_EQ(rows_at(copy), copy_rows);
    expect_row_follows(original, "the next command");

    const RunResult up = in(copy, {"up"});
    EXPECT_TRUE(up.ok()) << up.describe();
    for (const auto& stack : stacks_in(copy)) {
      EXPECT_THAT(stack, HasSubstr(id)) << "the copy's containers carry its own mark";
      EXPECT_THAT(stack, Not(HasSubstr(original.project + " "))) << "under a project of its own";
    }
    EXPECT_FALSE(stacks_in(copy).empty());
    const RunResult on = docker({"network", "inspect", original.network, "--format", "{{range .Containers}}{{.Name}} {{end}}"});
    EXPECT_TRUE(on.ok()) << on.describe();
    for (const auto& name : lines_of(on.out)) EXPECT_THAT(name, HasSubstr(original.project)) << "on the original's network";
    expect_whole(original, "up in the copy");

    const RunResult destroyed = in(copy, {"destroy", "--yes", "--local-only"});
    EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
    EXPECT_EQ(marked_objects(id), std::vector<std::string>{});
    expect_whole(original, "destroy of the copy");
    expect_row_follows(original, "destroy of the copy");
    EXPECT_EQ(rows(), registered) << "the copy's row went with it";
    if (fs::exists(copy)) fs::remove_all(copy);
  }
  expect_destroyed_by(original, "orig");
}

// A moved hub's first command killed at each step of following it, or meeting a registry another
// process holds: the next command makes its record and row follow it.
TEST_F(HubWhereabouts, AMoveFollowedHalfwayIsFinishedByTheNextCommand) {
  start({"mover"});
  ASSERT_EQ(hubs_.size(), 1u);
  StartedHub& hub = hubs_[0];
  struct Instant {
    std::string step;  // where the first command is killed; empty: the registry is held instead
    bool earlier_row;  // the hub stays where it is, and its row is as the earlier release wrote it
  };
  const std::vector<Instant> instants{{"move-record", false}, {"move-row", false}, {"adopt-row", true}, {"", false}};
  int moves = 0;
  for (const auto& [step, earlier_row] : instants) {
    const std::string what = step.empty() ? "the registry held" : "killed after " + step;
    SCOPED_TRACE(what);
    if (earlier_row) {
      write_registry(box_, {earlier_registry_row(std::string(32, 'm'), hub.name, hub.folder)});
    } else {
      const fs::path to = box_.root() / ("moved" + std::to_string(++moves)) / hub.folder.filename();
      fs::create_directories(to.parent_path());
      fs::rename(hub.folder, to);
      hub.folder = to;
    }
    const fs::path to = hub.folder;
    if (!step.empty()) {
      const RunResult cut = in(to, {"status"}, killed_at(step));
      EXPECT_EQ(cut.exit_code, kKilled) << cut.describe();
    } else {
      auto holder = hold_registry();
      const RunResult held = in(to, {"status"}, short_registry_wait());
      holder->stop(9);
      EXPECT_THAT(held.err, HasSubstr("try again")) << held.describe();
    }
    expect_whole(hub, "the cut command");
    expect_status_running(to, "the next command");
    expect_row_follows(hub, "the next command");
    expect_listed(hub, "the next command");
    expect_whole(hub, "the next command");
  }
  expect_up_on_its_own(hub, "the moves");
  expect_destroyed_by(hub, "mover");
}

// A hub of the earlier release (no record, a row without its id) moved, and copied after the move:
// whichever folder is reached first, nothing decides which is the hub, so nothing is touched until
// the user says; then the other folder is a copy of its own, and takes nothing.
TEST_F(HubWhereabouts, AnEarlierReleasesHubMovedAndCopiedIsNeverGuessed) {
  start({"elder-moved-first", "elder-copy-first"});
  ASSERT_EQ(hubs_.size(), 2u);
  std::vector<std::string> earlier;
  for (const auto& hub : hubs_) {
    fs::remove(hub.folder / ".zimbrel" / "hub.json");
    earlier.push_back(earlier_registry_row(std::string(24, 'e') + std::to_string(10000000 + earlier.size()), hub.name, hub.folder));
  }
  write_registry(box_, earlier);
  for (StartedHub& hub : hubs_) {
    const bool moved_first = hub.name == "elder-moved-first";
    SCOPED_TRACE(moved_first ? "the moved folder reached first" : "the copy reached first");
    const fs::path from = hub.folder;
    const fs::path moved = from.string() + "-moved";
    fs::rename(from, moved);
    hub.folder = moved;
    const fs::path copy = copy_of(moved, "eldercopy");
    for (const fs::path& folder : moved_first ? std::vector<fs::path>{moved, copy} : std::vector<fs::path>{copy, moved}) {
      for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"up"}, {"destroy", "--yes", "--local-only"}})
        expect_untouched_by(hub, folder, from, args);
    }
    // Told which folder is the hub, the other is a copy that takes nothing.
    claim(hub, "the moved folder claimed");
    expect_row_follows(hub, "the moved folder claimed");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"purge", "--yes"}, {"destroy", "--yes", "--local-only"}}) {
      const RunResult run = in(copy, args);
      EXPECT_TRUE(run.ok()) << args[0] << " in the copy: " << run.describe();
      if (args[0] == "status") {
        EXPECT_THAT(run.err, HasSubstr("This folder is a copy of the hub in " + moved.string()));
        extra_ids_.push_back(id_in(copy));
      }
      expect_whole(hub, args[0] + " in the copy");
    }
    EXPECT_FALSE(fs::exists(copy));
    expect_row_follows(hub, "the copy destroyed");
  }
  expect_destroyed_by(hubs_[0], "elder-moved-first");
  expect_destroyed_by(hubs_[1], hubs_[1].folder.string());
}

// A copy whose id file and record were both deleted: its compose file still carries the original's
// mark, yet whatever it makes is its own, and the original's destroy leaves it.
TEST_F(HubWhereabouts, ACopyWithoutItsIdFilesTakesNothingOfTheOriginal) {
  start({"marked"});
  ASSERT_EQ(hubs_.size(), 1u);
  StartedHub& original = hubs_[0];
  const fs::path copy = copy_of(original.folder, "bare");
  give_own_port(copy);
  fs::remove(copy / ".zimbrel" / "hub-id");
  fs::remove(copy / ".zimbrel" / "hub.json");

  // No compose run while the compose file carries a mark that neither id file says.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"up"}, {"destroy", "--yes", "--local-only"}}) {
    const RunResult refused = in(copy, args);
    EXPECT_NE(refused.exit_code, 0) << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr("carries the mark " + original.id)) << args[0];
    EXPECT_THAT(refused.err, HasSubstr("`zimbrel hub regenerate` writes the compose file again")) << args[0];
    expect_whole(original, args[0] + " in the copy");
    EXPECT_EQ(stacks_in(copy), std::set<std::string>{}) << args[0];
    EXPECT_TRUE(fs::exists(copy / "hub_config.yaml")) << args[0];
  }
  // As it says: regenerated, the copy is a hub of its own.
  const RunResult regenerated = in(copy, {"hub", "regenerate", "--yes"});
  EXPECT_TRUE(regenerated.ok()) << regenerated.describe();
  const RunResult up = in(copy, {"up"});
  EXPECT_TRUE(up.ok()) << up.describe();
  expect_whole(original, "up in the regenerated copy");
  const std::string id = id_in(copy);
  extra_ids_.push_back(id);
  EXPECT_NE(id, original.id);
  EXPECT_FALSE(id.empty());
  EXPECT_THAT(slurp(copy / "docker-compose.yaml"), Not(HasSubstr(original.id)));
  const auto stacks = stacks_in(copy);
  EXPECT_FALSE(stacks.empty());
  for (const auto& stack : stacks) EXPECT_THAT(stack, Not(HasSubstr(original.id)));
  const auto copys = marked_objects(id);
  EXPECT_FALSE(copys.empty());

  expect_destroyed_by(original, "marked");
  EXPECT_EQ(marked_objects(id), copys) << "the original's destroy leaves the copy's objects";
  const RunResult destroyed = outside({"destroy", copy.string(), "--yes", "--local-only"});
  EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_EQ(marked_objects(id), std::vector<std::string>{});
}

}  // namespace
}  // namespace zimbrel::e2e
