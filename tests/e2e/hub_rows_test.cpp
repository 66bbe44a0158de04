// The hub a command acts on is the folder it settled, and its registry row is the one that holds
// that folder's id: a fresh copy, a copy whose settling cannot finish, a row that names two hubs,
// a row left at a path another hub stands at now, and a word that is both a name and a folder never
// lead a command to another hub. Each sequence runs as the first command after the folders changed,
// and again after another command settled them; every other hub stays whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/started_hub.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A hub made without starting it, registered as the program registers one.
struct Hub {
  std::string name;  // its row's name: its folder's name when it was made
  fs::path folder;
  std::string id;
  std::size_t rows = 1;  // the rows that hold its id
};

// What a sequence leaves for the command under test.
struct Scene {
  std::vector<std::string> args;  // the command, with its target when it names one
  fs::path cwd;                   // where it runs; the sandbox's root when empty
  fs::path settled_first;         // where `status` runs first in the second run
  RunOptions options;             // its environment
  std::shared_ptr<void> obstacle;  // kept while both commands run
  std::vector<Hub> others;        // hubs that stay whole, with their rows
  bool refused = false;           // the command refuses, changing nothing
  std::string said;               // a text of its standard error
  std::function<void(const RunResult&)> then;  // what else holds afterwards
};

class HubRows : public ::testing::Test {
 protected:
  // One started hub for the suite, with a row in its database: no sequence may touch it.
  static void SetUpTestSuite() {
    if (engine_problem()) return;
    box_ = new Sandbox();
    const fs::path folder = box_->make_folder("orig");
    auto started = start_hub_with_row(*box_, "orig", folder, "kept by orig");
    if (!started) {
      setup_error_ = new std::string(started.error());
      return;
    }
    orig_ = new StartedHub(std::move(*started));
    write_registry(*box_, {earlier_registry_row(std::string(32, 'o'), "orig", folder)});
    const RunResult seen = box_->zimbrel({"status", "--in", folder.string()});
    if (!seen.ok()) setup_error_ = new std::string("status: " + seen.describe());
    ids_ = new std::vector<std::string>();
  }
  static void TearDownTestSuite() {
    if (orig_) remove_marked(orig_->id);
    if (ids_)
      for (const auto& id : *ids_)
        if (!id.empty()) remove_marked(id);
    delete box_;
    delete orig_;
    delete ids_;
    delete setup_error_;
    box_ = nullptr;
    orig_ = nullptr;
    ids_ = nullptr;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    if (setup_error_) FAIL() << *setup_error_;
  }

  static Sandbox& box() { return *box_; }
  static const StartedHub& orig() { return *orig_; }

  static RunResult run(std::vector<std::string> args, fs::path cwd, RunOptions options = {}) {
    options.cwd = cwd.empty() ? box_->root() : std::move(cwd);
    options.timeout = std::chrono::minutes(4);
    return box_->zimbrel(args, std::move(options));
  }

  static nlohmann::ordered_json registry() {
    return nlohmann::ordered_json::parse(slurp(box_->data_dir() / "deployments.json"), nullptr, false);
  }
  static void add_rows(const std::vector<nlohmann::ordered_json>& rows) {
    auto document = registry();
    for (const auto& row : rows) document["deployments"].push_back(row);
    Sandbox::write_file(box_->data_dir() / "deployments.json", document.dump(2) + "\n");
  }
  // The rows that hold the id.
  static std::vector<nlohmann::ordered_json> rows_of(const std::string& id) {
    std::vector<nlohmann::ordered_json> out;
    const auto document = registry();
    for (const auto& row : document["deployments"])
      if (row.value("hubId", "") == id) out.push_back(row);
    return out;
  }

  // A hub of the stand-in images, not started; registered and settled unless told otherwise.
  static Hub make_hub(const std::string& kind, bool registered = true, fs::path folder = {}) {
    if (folder.empty()) folder = box_->make_folder(kind);
    const std::string name = folder.filename().string();
    StandinHub standin;
    standin.port = free_port();
    standin.network = "zimbrel-rows-" + folder.filename().string();
    Sandbox::write_file(folder / "hub_config.yaml", standin_hub_profile(standin));
    if (auto failed = regenerate_standin_hub(*box_, folder)) ADD_FAILURE() << *failed;
    Hub hub{name, folder, id_in(folder)};
    EXPECT_FALSE(hub.id.empty()) << name;
    ids_->push_back(hub.id);
    if (registered) {
      static int rows = 0;
      add_rows({nlohmann::ordered_json::parse(
          earlier_registry_row(std::string(24, 'h') + std::to_string(10000000 + ++rows), name, folder))});
      const RunResult seen = run({"status", "--in", folder.string()}, {});
      EXPECT_TRUE(seen.ok()) << seen.describe();
      EXPECT_EQ(rows_of(hub.id).size(), 1u) << name << " is registered";
    }
    return hub;
  }
  // A copy as `cp -a` makes it.
  static fs::path copy_of(const fs::path& folder, const std::string& name) {
    const fs::path where = box_->make_folder(name);
    fs::remove(where);
    const RunResult copied = box_->run({"cp", "-a", folder.string(), where.string()});
    EXPECT_TRUE(copied.ok()) << copied.describe();
    return where;
  }
  // Two folders swap their names, as `mv a x; mv b a; mv x b` does.
  static void swap(Hub& a, Hub& b) {
    const fs::path aside = a.folder.string() + "-swap";
    fs::rename(a.folder, aside);
    fs::rename(b.folder, a.folder);
    fs::rename(aside, b.folder);
    std::swap(a.folder, b.folder);
  }
  // The folder holds its hub, and the hub keeps its row (the registry names it by its id, under
  // its name) and makes nothing.
  static void expect_whole(const Hub& hub, const std::string& after) {
    EXPECT_TRUE(fs::exists(hub.folder / "hub_config.yaml")) << hub.name << " after " << after;
    EXPECT_EQ(id_in(hub.folder), hub.id) << hub.name << " after " << after;
    const auto rows = rows_of(hub.id);
    ASSERT_EQ(rows.size(), hub.rows) << hub.name << "'s rows after " << after;
    EXPECT_EQ(rows[0].value("name", ""), hub.name) << after;
    EXPECT_EQ(marked_objects(hub.id), std::vector<std::string>{}) << hub.name << " after " << after;
  }
  // The started hub's containers (by engine id), volumes, network, database row, folder and row.
  static void expect_orig_whole(const std::string& after) {
    EXPECT_EQ(marked_objects(orig().id), orig().objects) << "orig after " << after;
    EXPECT_EQ(orig().rows(box()), std::vector<std::string>{orig().kept}) << "orig after " << after;
    EXPECT_EQ(id_in(orig().folder), orig().id) << after;
    const auto rows = rows_of(orig().id);
    ASSERT_EQ(rows.size(), 1u) << after;
    EXPECT_EQ(rows[0].value("path", ""), orig().folder.string()) << after;
    EXPECT_EQ(rows[0].value("name", ""), "orig") << after;
  }

  // Each sequence, first as the first command after the change, then after `status` there.
  void run_table(const std::vector<std::pair<std::string, std::function<Scene()>>>& table) {
    for (const auto& [what, make] : table)
      for (const bool second : {false, true}) {
        const std::string run_name = what + (second ? ", as the second command" : ", as the first command");
        SCOPED_TRACE(run_name);
        Scene scene = make();
        if (second) run({"status", "--in", scene.settled_first.string()}, {}, scene.options);
        const RunResult result = run(scene.args, scene.cwd, scene.options);
        if (scene.refused) {
          EXPECT_NE(result.exit_code, 0) << result.describe();
        } else {
          EXPECT_TRUE(result.ok()) << result.describe();
        }
        if (!scene.said.empty()) {
          EXPECT_THAT(result.err, HasSubstr(scene.said)) << result.describe();
        }
        expect_orig_whole(run_name);
        for (const Hub& other : scene.others) expect_whole(other, run_name);
        if (scene.then) scene.then(result);
      }
  }

  static Sandbox* box_;
  static StartedHub* orig_;
  static std::vector<std::string>* ids_;
  static std::string* setup_error_;
};

Sandbox* HubRows::box_ = nullptr;
StartedHub* HubRows::orig_ = nullptr;
std::vector<std::string>* HubRows::ids_ = nullptr;
std::string* HubRows::setup_error_ = nullptr;

// Another process holding the registry's lock until it goes.
std::shared_ptr<void> registry_held(const Sandbox& box) {
  auto holder = std::make_shared<Child>(
      std::vector<std::string>{"flock", (box.data_dir() / "deployments.json.lock").string(), "sh", "-c",
                               "echo held; exec sleep 300"},
      RunOptions{});
  EXPECT_TRUE(holder->wait_for_output("held", std::chrono::seconds(30))) << "the lock was not taken";
  return std::shared_ptr<void>(holder, holder.get());
}

RunOptions short_registry_wait() {
  RunOptions options;
  options.env["ZIMBREL_TEST_REGISTRY_WAIT_MS"] = "500";
  return options;
}

// A fresh copy of a started hub, and a copy whose settling cannot finish: the removals act on the
// copy alone, or on nothing.
TEST_F(HubRows, ACopyIsActedOnAsItselfOrNotAtAll) {
  const auto fresh = [](std::vector<std::string> args, bool inside, bool gone) {
    return [args, inside, gone]() {
      Scene scene;
      const fs::path copy = copy_of(orig().folder, "copy");
      scene.settled_first = copy;
      scene.args = args;
      if (inside) scene.cwd = copy;
      for (auto& arg : scene.args)
        if (arg == "@") arg = copy.string();
      scene.then = [copy, gone](const RunResult& result) {
        EXPECT_THAT(result.err, Not(HasSubstr("This deletes the deployment in " + orig().folder.string())));
        EXPECT_THAT(result.err, Not(HasSubstr("This deletes the data in " + orig().folder.string())));
        EXPECT_EQ(fs::exists(copy), !gone) << "the copy is what goes";
        if (!gone) {
          const std::string id = id_in(copy);
          ids_->push_back(id);
          EXPECT_NE(id, orig().id) << "the copy is a hub of its own";
          fs::remove_all(copy);
        }
      };
      return scene;
    };
  };
  const auto cut_short = [](std::vector<std::string> args, bool inside, std::function<void(Scene&, const fs::path&)> block) {
    return [args, inside, block]() {
      Scene scene;
      const fs::path copy = copy_of(orig().folder, "stuck");
      scene.settled_first = copy;
      scene.args = args;
      if (inside) scene.cwd = copy;
      for (auto& arg : scene.args)
        if (arg == "@") arg = copy.string();
      block(scene, copy);
      scene.refused = true;
      scene.said = "was not settled as a hub";
      scene.then = [copy](const RunResult& result) {
        EXPECT_THAT(result.err, Not(HasSubstr("Deleting ")));
        EXPECT_THAT(result.err, Not(HasSubstr("Purging ")));
        EXPECT_TRUE(fs::exists(copy / "hub_config.yaml")) << "the copy stays as it was";
        if (const std::string id = id_in(copy); id != orig().id) {
          EXPECT_EQ(marked_objects(id), std::vector<std::string>{}) << "nothing carries the copy's id";
        }
        fs::remove_all(copy);
      };
      return scene;
    };
  };
  const auto held = [](Scene& scene, const fs::path&) {
    scene.obstacle = registry_held(box());
    scene.options = short_registry_wait();
  };
  const auto aside_is = [](bool link) {
    return [link](Scene&, const fs::path& copy) {
      // Something of the original's for settling to set aside, and no room to set it aside in.
      Sandbox::write_file(copy / ".zimbrel" / "restore_copies.json", "{}\n");
      if (link) fs::create_directory_symlink(box().root(), copy / ".zimbrel" / "copied");
      else Sandbox::write_file(copy / ".zimbrel" / "copied", "not a folder\n");
    };
  };
  run_table({
      {"a fresh copy destroyed by --in", fresh({"destroy", "--in", "@", "--yes", "--local-only"}, false, true)},
      {"a fresh copy destroyed from inside", fresh({"destroy", "--yes", "--local-only"}, true, true)},
      {"a fresh copy purged by path", fresh({"purge", "@", "--yes"}, false, false)},
      {"a copy meeting a held registry, destroyed by path", cut_short({"destroy", "@", "--yes", "--local-only"}, false, held)},
      {"a copy meeting a held registry, purged from inside", cut_short({"purge", "--yes"}, true, held)},
      {"a copy whose .zimbrel/copied is a file, destroyed by --in",
       cut_short({"destroy", "--in", "@", "--yes", "--local-only"}, false, aside_is(false))},
      {"a copy whose .zimbrel/copied is a symlink, purged by path", cut_short({"purge", "@", "--yes"}, false, aside_is(true))},
      {"a copy whose .zimbrel/copied is a symlink, stopped by --in", cut_short({"stop", "--in", "@"}, false, aside_is(true))},
      {"a copy whose .zimbrel/copied is a file, up from inside", cut_short({"up"}, true, aside_is(false))},
  });
}

// Rows that name one hub's folder by another's path, a hub without a row where another hub's stale
// row names its folder, and words that name two hubs: nothing acts on the hub the row or word does
// not hold.
TEST_F(HubRows, RowsAndNamesLeadToTheFolderThatHoldsTheirId) {
  // A hand-made row: hub A's id, device and inode, hub B's path.
  const auto forged = [](std::vector<std::string> args) {
    return [args]() {
      Scene scene;
      Hub a = make_hub("a");
      Hub b = make_hub("b");
      auto row = rows_of(a.id).at(0);
      row["id"] = std::string(32, 'f');
      row["name"] = "forged-" + a.name;
      a.rows = 2;
      row["path"] = b.folder.string();
      add_rows({row});
      scene.args = args;
      for (auto& arg : scene.args)
        if (arg == "@") arg = row["name"];
      scene.settled_first = b.folder;
      scene.refused = true;
      scene.others = {a, b};
      return scene;
    };
  };
  // Hub X moved aside and not reached since; hub Y, made at X's old path, has no row.
  const auto unregistered = [](std::vector<std::string> args, bool inside) {
    return [args, inside]() {
      Scene scene;
      Hub x = make_hub("x");
      const fs::path path = x.folder;
      fs::rename(path, path.string() + "-moved");
      x.folder = path.string() + "-moved";
      Hub y = make_hub("y", false, path);
      scene.args = args;
      for (auto& arg : scene.args)
        if (arg == "@") arg = path.string();
      if (inside) scene.cwd = path;
      scene.settled_first = path;
      scene.others = {x};
      scene.said = "No registry entry was found for " + path.string();
      scene.then = [path, x, args](const RunResult&) {
        if (args[0] == "destroy") {
          EXPECT_FALSE(fs::exists(path)) << "the hub without a row is what goes";
        }
        fs::remove_all(x.folder);
        if (fs::exists(path)) fs::remove_all(path);
      };
      return scene;
    };
  };
  // Two registered hubs swap their folders' names, not reached since.
  const auto swapped = []() {
    return []() {
      Scene scene;
      Hub c = make_hub("c");
      Hub d = make_hub("d");
      const fs::path c_path = c.folder;
      swap(c, d);
      scene.args = {"forget", c_path.string()};
      scene.settled_first = c_path;
      scene.others = {c};
      scene.said = "no longer lists " + d.name;
      scene.then = [d](const RunResult&) { EXPECT_EQ(rows_of(d.id).size(), 0u) << "the hub in that folder is forgotten"; };
      return scene;
    };
  };
  // Two hubs registered under their folders' names swap their folders: from their parent, the word
  // is a name and a folder holding the other hub.
  const auto both_meanings = [](std::vector<std::string> args) {
    return [args]() {
      Scene scene;
      Hub e = make_hub("e");
      Hub g = make_hub("g");
      swap(e, g);
      scene.args = args;
      for (auto& arg : scene.args)
        if (arg == "@") arg = e.name;
      scene.cwd = e.folder.parent_path();
      scene.settled_first = e.folder;
      scene.refused = true;
      scene.said = "names two deployments here";
      scene.others = {e, g};
      scene.then = [e](const RunResult& result) {
        EXPECT_THAT(result.err, HasSubstr("./" + e.name)) << "the path form is offered";
      };
      return scene;
    };
  };
  run_table({
      {"a row naming one hub's folder by another's path, status by name", forged({"status", "@"})},
      {"a row naming one hub's folder by another's path, destroyed by name", forged({"destroy", "@", "--yes", "--local-only"})},
      {"a row naming one hub's folder by another's path, purged by name", forged({"purge", "@", "--yes"})},
      {"an unregistered hub at a stale row's path, destroyed by path", unregistered({"destroy", "@", "--yes", "--local-only"}, false)},
      {"an unregistered hub at a stale row's path, purged from inside", unregistered({"purge", "--yes"}, true)},
      {"two hubs that swapped names, forget by path", swapped()},
      {"a word that is a name and a folder holding another hub, destroyed", both_meanings({"destroy", "@", "--yes", "--local-only"})},
      {"a word that is a name and a folder holding another hub, purged", both_meanings({"purge", "@", "--yes"})},
      {"a word that is a name and a folder holding another hub, forgotten", both_meanings({"forget", "@"})},
  });
}

// A folder whose hub is undecided (a copy of a hub that moved to another parent, not reached
// since): what only reads it runs nothing, and what would remove it says what the folder is.
TEST_F(HubRows, AnUndecidedFolderRunsNothingAndSaysWhy) {
  const auto undecided = [](std::vector<std::string> args, bool inside, std::string said) {
    return [args, inside, said]() {
      Scene scene;
      Hub hub = make_hub("far");
      const fs::path copy = copy_of(hub.folder, "near");
      const fs::path away = box().root() / "away" / hub.folder.filename();
      fs::create_directories(away.parent_path());
      fs::rename(hub.folder, away);
      const fs::path from = hub.folder;
      hub.folder = away;
      scene.args = args;
      for (auto& arg : scene.args)
        if (arg == "@") arg = copy.string();
      if (inside) scene.cwd = copy;
      scene.settled_first = copy;
      scene.refused = true;
      scene.said = said;
      scene.then = [copy, hub, from](const RunResult& result) {
        EXPECT_THAT(result.err, Not(HasSubstr("could not be resolved")));
        EXPECT_THAT(result.err, Not(HasSubstr("No such file or directory")));
        EXPECT_THAT(result.err, HasSubstr("made in " + from.string())) << "the note names both cases";
        EXPECT_EQ(id_in(copy), hub.id) << "the copy is left as it was";
        EXPECT_EQ(marked_objects(hub.id), std::vector<std::string>{}) << "no container, volume or network was made";
        fs::remove_all(copy);
        fs::remove_all(hub.folder);
      };
      return scene;
    };
  };
  run_table({
      {"update --check in an undecided folder", undecided({"update", "--check", "--in", "@"}, false, "nothing was asked of the images")},
      {"ps in an undecided folder", undecided({"ps"}, true, "no compose command was run")},
      {"logs in an undecided folder", undecided({"logs", "--in", "@"}, false, "no compose command was run")},
      {"destroy from inside an undecided folder", undecided({"destroy", "--yes", "--local-only"}, true, "which hub this folder is was not decided")},
      {"purge of an undecided folder by path", undecided({"purge", "@", "--yes"}, false, "which hub this folder is was not decided")},
  });
}

}  // namespace
}  // namespace zimbrel::e2e
