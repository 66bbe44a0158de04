// A hub's id is held by one folder at a time, and its registry row is that hold: a folder put back
// at the hub's path is a guess that purge and destroy ask about, a moved hub reached after it is a
// copy, an answer in the wrong folder holds, a row in conflict is acted through by no command, and a
// record aside that this folder's settling did not write is set aside. After each sequence, every
// other hub keeps its folder, its id, its volume and its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

// A hub that a sequence must leave whole.
struct Kept {
  std::string name;
  fs::path folder;
  std::string id;
  fs::path row_path;  // where its row names it
};

// What a sequence arranged: the folder the command runs in, and the hubs that must stay.
struct Scene {
  fs::path at;
  std::vector<Kept> kept;
  // What is checked after the command, beyond the kept hubs.
  std::function<void(const std::string& after)> then;
};

class HubHold : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  void TearDown() override {
    for (const auto& id : ids_)
      if (!id.empty()) remove_marked(id);
    box_.tear_down_projects();
  }

  // A hub made without starting anything: the stand-in profile regenerated once, copied as `cp -a`
  // copies it, with its record dropped so that its first command gives it an id of its own.
  fs::path template_hub() {
    if (template_.empty()) {
      template_ = box_.root() / "template" / "hub";
      fs::create_directories(template_);
      StandinHub standin;
      standin.port = free_port();
      Sandbox::write_file(template_ / "hub_config.yaml", standin_hub_profile(standin));
      if (auto failed = regenerate_standin_hub(box_, template_)) ADD_FAILURE() << *failed;
    }
    return template_;
  }
  // A registered hub of its own at `folder` (made by make_folder, or any new path), with one volume
  // that carries its mark and project.
  Kept make_hub(const std::string& name, fs::path folder = {}) {
    if (folder.empty()) {
      folder = box_.make_folder(name);
      fs::remove(folder);
    }
    fs::create_directories(folder.parent_path());
    EXPECT_TRUE(box_.run({"cp", "-a", template_hub().string(), folder.string()}).ok());
    fs::remove(folder / ".zimbrel" / "hub.json");
    // Its row as the earlier release wrote it, beside the rows there are.
    rows_.push_back(earlier_registry_row(std::string(24, 'r') + std::to_string(10000000 + rows_.size()), name, folder));
    auto registry = nlohmann::json::parse(slurp(box_.data_dir() / "deployments.json"), nullptr, false);
    if (!registry.is_object()) {
      write_registry(box_, rows_);
    } else {
      registry["deployments"].push_back(nlohmann::json::parse(rows_.back()));
      Sandbox::write_file(box_.data_dir() / "deployments.json", registry.dump(2) + "\n");
    }
    const RunResult first = in(folder, {"status"});
    EXPECT_TRUE(first.ok()) << first.describe();
    Kept hub{name, folder, id_in(folder), folder};
    EXPECT_FALSE(hub.id.empty());
    EXPECT_NE(hub.id, id_in(template_hub())) << "an id of its own";
    ids_.push_back(hub.id);
    const RunResult made = docker({"volume", "create", "--label", "zimbrel.hub=" + hub.id, "--label",
                                   "com.docker.compose.project=" + Sandbox::project_of(folder), "--label",
                                   "com.docker.compose.volume=dbdata", Sandbox::project_of(folder) + "_dbdata"});
    EXPECT_TRUE(made.ok()) << made.describe();
    return hub;
  }

  RunResult in(const fs::path& folder, std::vector<std::string> args, RunOptions options = {}) const {
    args.emplace_back("--in");
    args.push_back(folder.string());
    options.timeout = std::chrono::minutes(4);
    return box_.zimbrel(args, std::move(options));
  }
  RunResult outside(const std::vector<std::string>& args) const {
    RunOptions options = in_folder(box_.root());
    options.timeout = std::chrono::minutes(4);
    return box_.zimbrel(args, options);
  }

  struct Row {
    std::string name, path, hub_id;
  };
  std::vector<Row> rows() const {
    const auto document = nlohmann::json::parse(slurp(box_.data_dir() / "deployments.json"), nullptr, false);
    std::vector<Row> out;
    if (!document.is_object() || !document.contains("deployments")) return out;
    for (const auto& row : document["deployments"])
      out.push_back({row.value("name", ""), row.value("path", ""), row.value("hubId", "")});
    return out;
  }
  std::vector<std::string> rows_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& row : rows())
      if (row.hub_id == id) out.push_back(row.name + " at " + row.path);
    return out;
  }
  void set_rows(const std::function<void(nlohmann::json&)>& change) const {
    auto document = nlohmann::json::parse(slurp(box_.data_dir() / "deployments.json"));
    for (auto& row : document["deployments"]) change(row);
    Sandbox::write_file(box_.data_dir() / "deployments.json", document.dump(2) + "\n");
  }

  // The hub's folder, id, volume and row are there.
  void expect_kept(const Kept& hub, const std::string& after) const {
    EXPECT_TRUE(fs::exists(hub.folder / "hub_config.yaml")) << hub.name << " after " << after;
    EXPECT_EQ(id_in(hub.folder), hub.id) << hub.name << " after " << after;
    EXPECT_EQ(marked_objects(hub.id), std::vector<std::string>{"volume " + Sandbox::project_of(hub.folder) + "_dbdata"})
        << hub.name << " after " << after;
    EXPECT_EQ(rows_of(hub.id), std::vector<std::string>{hub.name + " at " + hub.row_path.string()})
        << hub.name << " after " << after;
  }

  Sandbox box_;
  fs::path template_;
  std::vector<std::string> rows_;
  std::vector<std::string> ids_;
};

const std::string kGuess = "was taken as its hub put back";
const std::string kAnswer = "zimbrel hub regenerate --yes";
const std::string kConflict = "in conflict";

struct Command {
  std::vector<std::string> args;
  std::string refused;  // a part of the refusal; empty: it succeeds
};
struct Sequence {
  const char* name;
  const char* what;
  std::function<Scene(HubHold& t)> arrange;
  std::vector<Command> commands;
};
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

// Each a change to the folders and the commands run after it.
std::vector<Sequence> sequences() {
  return {
      {"SpareTakenAsPutBack", "a spare taken as put back at the old path, while the hub moved elsewhere",
       [](HubHold& t) {
         Kept hub = t.make_hub("seven");
         const fs::path path = hub.folder;
         const fs::path spare = path.string() + "-spare";
         EXPECT_TRUE(t.box_.run({"cp", "-a", path.string(), spare.string()}).ok());
         hub.folder = t.box_.root() / "elsewhere" / path.filename();
         fs::create_directories(hub.folder.parent_path());
         fs::rename(path, hub.folder);
         fs::rename(spare, path);
         // The spare holds the row (it was taken as put back); the moved hub is reached after it.
         hub.row_path = path;
         return Scene{path, {}, [&t, hub, path](const std::string& after) {
                        const RunResult moved = t.in(hub.folder, {"status"});
                        EXPECT_TRUE(moved.ok()) << after << ": " << moved.describe();
                        EXPECT_THAT(moved.err, HasSubstr("is now a hub of its own")) << after;
                        EXPECT_THAT(moved.err, HasSubstr("held by " + path.string())) << after;
                        EXPECT_EQ(t.rows_of(hub.id), std::vector<std::string>{hub.name + " at " + path.string()})
                            << after << ": the row does not flip";
                        EXPECT_EQ(marked_objects(hub.id),
                                  std::vector<std::string>{"volume " + Sandbox::project_of(path) + "_dbdata"})
                            << after << ": the volume made at that path stays";
                      }};
       },
       {{{"destroy", "--yes", "--local-only"}, kGuess}, {{"purge", "--yes"}, kGuess}, {{"status"}, ""}, {{"stop"}, ""}}},
      {"MovedHubReachedFirst", "the moved hub reached first, then the spare at its old path",
       [](HubHold& t) {
         Kept hub = t.make_hub("moved");
         const fs::path path = hub.folder;
         hub.folder = t.box_.root() / "elsewhere" / path.filename();
         fs::create_directories(hub.folder.parent_path());
         fs::rename(path, hub.folder);
         EXPECT_TRUE(t.box_.run({"cp", "-a", hub.folder.string(), path.string()}).ok());
         EXPECT_TRUE(t.in(hub.folder, {"status"}).ok());
         hub.row_path = hub.folder;
         return Scene{path, {hub}, nullptr};
       },
       {{{"status"}, ""}, {{"stop"}, ""}, {{"purge", "--yes"}, ""}, {{"destroy", "--yes", "--local-only"}, ""}}},
      {"AnsweredInTheWrongFolder", "the undecided case answered in the wrong folder, then the real hub reached",
       [](HubHold& t) {
         Kept hub = t.make_hub("eight");
         const fs::path real = t.box_.root() / "far" / hub.folder.filename();
         const fs::path wrong = t.box_.root() / "disk2" / hub.folder.filename();
         fs::create_directories(real.parent_path());
         fs::create_directories(wrong.parent_path());
         fs::rename(hub.folder, real);
         EXPECT_TRUE(t.box_.run({"cp", "-a", real.string(), wrong.string()}).ok());
         const RunResult answered = t.in(wrong, {"hub", "regenerate", "--yes"});
         EXPECT_TRUE(answered.ok()) << answered.describe();
         EXPECT_THAT(answered.err, HasSubstr("as you said"));
         // The answer holds: the folder it named keeps the hold, and the real one is a copy.
         hub.folder = wrong;
         hub.row_path = wrong;
         return Scene{real, {hub}, nullptr};
       },
       {{{"status"}, ""}, {{"stop"}, ""}, {{"purge", "--yes"}, ""}, {{"destroy", "--yes", "--local-only"}, ""}}},
      {"EarlierReleaseHubsSwapped", "an earlier release's two hubs that swapped folders",
       [](HubHold& t) {
         Kept a = t.make_hub("nine-a");
         Kept b = t.make_hub("nine-b");
         // As the earlier release left them: no records, rows without ids, containers made in place.
         for (const Kept* hub : {&a, &b}) {
           fs::remove(hub->folder / ".zimbrel" / "hub.json");
           const RunResult made = docker(
               {"create", "--name", Sandbox::project_of(hub->folder) + "-db-1", "--label", "zimbrel.hub=" + hub->id,
                "--label", "com.docker.compose.project=" + Sandbox::project_of(hub->folder), "--label",
                "com.docker.compose.project.working_dir=" + hub->folder.string(), "--label",
                "com.docker.compose.service=db", "yormund/vaultry:latest", "true"});
           EXPECT_TRUE(made.ok()) << made.describe();
         }
         write_registry(t.box_, t.rows_);
         const fs::path aside = a.folder.string() + "-swap";
         fs::rename(a.folder, aside);
         fs::rename(b.folder, a.folder);
         fs::rename(aside, b.folder);
         std::swap(a.folder, b.folder);
         return Scene{b.folder, {}, [&t, a, b](const std::string& after) {
                        for (const Kept* hub : {&a, &b}) {
                          const RunResult seen = t.in(hub->folder, {"status"});
                          EXPECT_TRUE(seen.ok()) << after << ": " << seen.describe();
                        }
                        // Each row follows its own hub, and neither hub takes the other's project.
                        for (const Kept* hub : {&a, &b}) {
                          EXPECT_EQ(t.rows_of(hub->id),
                                    std::vector<std::string>{hub->name + " at " + hub->folder.string()})
                              << after;
                          const auto record = nlohmann::json::parse(slurp(hub->folder / ".zimbrel" / "hub.json"),
                                                                    nullptr, false);
                          EXPECT_EQ(record.is_object() ? record.value("project", "") : "",
                                    Sandbox::project_of(hub->row_path))
                              << after << ": " << hub->name << " keeps the project it was made with";
                        }
                      }};
       },
       {{{"destroy", "--yes", "--local-only"}, kGuess}, {{"purge", "--yes"}, kGuess}, {{"status"}, ""}}},
      {"RowGivenAnotherHubsId", "a row given another hub's id",
       [](HubHold& t) {
         Kept a = t.make_hub("ten-a");
         Kept b = t.make_hub("ten-b");
         t.set_rows([&](nlohmann::json& row) {
           if (row.value("name", "") == b.name) row["hubId"] = a.id;
         });
         return Scene{a.folder, {}, [&t, a, b](const std::string& after) {
                        EXPECT_TRUE(fs::exists(a.folder / "hub_config.yaml")) << after;
                        EXPECT_TRUE(fs::exists(b.folder / "hub_config.yaml")) << after;
                        EXPECT_EQ(t.rows_of(a.id).size(), 2u) << after << ": both rows are left to be forgotten";
                        for (const Kept* hub : {&a, &b})
                          EXPECT_EQ(marked_objects(hub->id),
                                    std::vector<std::string>{"volume " + Sandbox::project_of(hub->folder) + "_dbdata"})
                              << after;
                        const RunResult listed = t.box_.zimbrel({"list"});
                        EXPECT_THAT(listed.err, HasSubstr("in conflict")) << after;
                      }};
       },
       {{{"destroy", "--yes", "--local-only"}, kConflict},
        {{"purge", "--yes"}, kConflict},
        {{"stop"}, kConflict},
        {{"status"}, kConflict}}},
      {"PlantedRecordAside", "a planted record aside with another hub's id and project",
       [](HubHold& t) {
         Kept a = t.make_hub("plant-a");
         Kept b = t.make_hub("plant-b");
         std::string planted = slurp(a.folder / ".zimbrel" / "hub.json");
         for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                  {a.id, b.id}, {Sandbox::project_of(a.folder), Sandbox::project_of(b.folder)}})
           for (std::size_t at; (at = planted.find(from)) != std::string::npos;) planted.replace(at, from.size(), to);
         Sandbox::write_file(a.folder / ".zimbrel" / "hub-settling.json", planted);
         return Scene{a.folder, {b}, [a](const std::string& after) {
                        EXPECT_FALSE(fs::exists(a.folder / ".zimbrel" / "hub-settling.json")) << after;
                        if (fs::exists(a.folder)) {
                          EXPECT_TRUE(fs::exists(a.folder / ".zimbrel" / "hub-settling.json.foreign"))
                              << after << ": set aside, not deleted";
                          EXPECT_EQ(id_in(a.folder), a.id) << after;
                        }
                      }};
       },
       {{{"status"}, ""}, {{"stop"}, ""}, {{"destroy", "--yes", "--local-only"}, ""}}},
      {"RowGivenACopysInode", "a row given a copy's inode",
       [](HubHold& t) {
         Kept a = t.make_hub("inode");
         const fs::path copy = a.folder.string() + "-copy";
         EXPECT_TRUE(t.box_.run({"cp", "-a", a.folder.string(), copy.string()}).ok());
         struct stat seen {};
         EXPECT_EQ(::stat(copy.c_str(), &seen), 0);
         const std::uint64_t inode = seen.st_ino;
         t.set_rows([&](nlohmann::json& row) {
           if (row.value("hubId", "") == a.id) row["inode"] = inode;
         });
         return Scene{copy, {}, [&t, a](const std::string& after) {
                        // The copy was no second owner: the hub takes its row back when reached.
                        const RunResult own = t.in(a.folder, {"status"});
                        EXPECT_TRUE(own.ok()) << after << ": " << own.describe();
                        Kept whole = a;
                        t.expect_kept(whole, after + ", then status in the hub");
                      }};
       },
       {{{"status"}, ""}, {{"purge", "--yes"}, ""}, {{"destroy", "--yes", "--local-only"}, ""}}},
  };
}

class HubHoldSequences : public HubHold, public ::testing::WithParamInterface<Sequence> {};

// Each sequence with each command: run as the first command after the folders were changed, and
// again as the second (after `status` in the same folder).
TEST_P(HubHoldSequences, LeaveEveryOtherHubWhole) {
  const auto check = [&](const Scene& scene, const Command& command, const std::string& what) {
    const RunResult run = in(scene.at, command.args);
    if (command.refused.empty()) {
      EXPECT_TRUE(run.ok()) << what << ": " << run.describe();
    } else {
      EXPECT_FALSE(run.ok()) << what << ": " << run.describe();
      EXPECT_THAT(run.err, HasSubstr(command.refused)) << what;
      if (command.refused == kGuess) {
        EXPECT_THAT(run.err, HasSubstr(kAnswer)) << what;
      }
      EXPECT_TRUE(fs::exists(scene.at / "hub_config.yaml")) << what << ": nothing removed";
    }
    for (const Kept& hub : scene.kept) expect_kept(hub, what);
  };
  const auto arrange = [&](const Sequence& sequence) {
    // Each run begins with a registry of its own hubs alone.
    rows_.clear();
    write_registry(box_, rows_);
    return sequence.arrange(*this);
  };
  {
    const Sequence& sequence = GetParam();
    // As the first command after the change to the folders: one arrangement each.
    for (const Command& command : sequence.commands) {
      const std::string what = std::string(sequence.what) + ": " + command.args[0] + ", first";
      SCOPED_TRACE(what);
      const Scene scene = arrange(sequence);
      check(scene, command, what);
      if (scene.then) scene.then(what);
    }
    // As the second: after `status` settled the folder, each in turn (those that remove come last).
    const std::string what = std::string(sequence.what) + ", second";
    SCOPED_TRACE(what);
    const Scene scene = arrange(sequence);
    // `status` first, as the sequence expects it to end.
    std::string status_refused;
    for (const Command& command : sequence.commands)
      if (command.args == std::vector<std::string>{"status"}) status_refused = command.refused;
    const RunResult before = in(scene.at, {"status"});
    EXPECT_EQ(before.ok(), status_refused.empty()) << what << ": status first: " << before.describe();
    for (const Command& command : sequence.commands) check(scene, command, what + ": " + command.args[0]);
    if (scene.then) scene.then(what);
  }
}

INSTANTIATE_TEST_SUITE_P(Hold, HubHoldSequences, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

// Two answers at once in two folders: one takes the hold, the other is told, and it is a copy.
TEST_F(HubHold, TwoAnswersAtOnceOneWins) {
  Kept hub = make_hub("twice");
  const fs::path one = box_.root() / "d1" / hub.folder.filename();
  const fs::path two = box_.root() / "d2" / hub.folder.filename();
  for (const fs::path& to : {one, two}) {
    fs::create_directories(to.parent_path());
    EXPECT_TRUE(box_.run({"cp", "-a", hub.folder.string(), to.string()}).ok());
  }
  fs::remove_all(hub.folder);
  std::vector<RunResult> answers(2);
  {
    std::vector<std::jthread> both;
    both.emplace_back([&] { answers[0] = in(one, {"hub", "regenerate", "--yes"}); });
    both.emplace_back([&] { answers[1] = in(two, {"hub", "regenerate", "--yes"}); });
  }
  for (const fs::path& folder : {one, two}) EXPECT_TRUE(in(folder, {"status"}).ok());
  ids_.push_back(id_in(one));
  ids_.push_back(id_in(two));
  const int holders = (id_in(one) == hub.id ? 1 : 0) + (id_in(two) == hub.id ? 1 : 0);
  EXPECT_EQ(holders, 1) << answers[0].describe() << "\n" << answers[1].describe();
  const fs::path winner = id_in(one) == hub.id ? one : two;
  EXPECT_EQ(rows_of(hub.id), std::vector<std::string>{hub.name + " at " + winner.string()});
  const std::string told = answers[0].err + answers[1].err;
  EXPECT_THAT(told, ::testing::AnyOf(HasSubstr("took it first"), HasSubstr("is now a hub of its own")));
}

// A row in conflict is shown by `list` and removed by `forget` by its name; the hub it named is
// acted on again once it is gone.
TEST_F(HubHold, ARowInConflictIsListedAndForgotten) {
  Kept a = make_hub("keep");
  Kept b = make_hub("stray");
  set_rows([&](nlohmann::json& row) {
    if (row.value("name", "") == b.name) row["hubId"] = a.id;
  });
  const RunResult listed = box_.zimbrel({"list"});
  EXPECT_TRUE(listed.ok()) << listed.describe();
  EXPECT_THAT(listed.err, HasSubstr("in conflict: The registry row `stray`"));
  EXPECT_THAT(listed.err, HasSubstr("in conflict: The registry row `keep`"));
  const RunResult refused = in(a.folder, {"stop"});
  EXPECT_FALSE(refused.ok()) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("zimbrel forget stray"));
  const RunResult forgot = outside({"forget", "stray"});
  EXPECT_TRUE(forgot.ok()) << forgot.describe();
  EXPECT_EQ(rows_of(a.id), std::vector<std::string>{a.name + " at " + a.folder.string()});
  const RunResult stopped = in(a.folder, {"stop"});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_THAT(box_.zimbrel({"list"}).err, Not(HasSubstr("in conflict")));
  expect_kept(a, "forget stray");
  EXPECT_TRUE(fs::exists(b.folder / "hub_config.yaml")) << "forget removes the row alone";
}

// A started hub moved away and a spare put at its path: neither purge nor destroy there removes
// the moved hub's containers, volumes or data until the user answers, and the moved hub, reached
// next, is a copy that removes nothing of them either.
TEST_F(HubHold, APutBackSpareRemovesNothingUntilAnswered) {
  const fs::path path = box_.make_folder("held");
  auto started = start_hub_with_row(box_, "held", path, "kept by held");
  ASSERT_TRUE(started) << started.error();
  StartedHub hub = std::move(*started);
  ids_.push_back(hub.id);
  write_registry(box_, {earlier_registry_row(std::string(32, 'h'), "held", path)});
  ASSERT_TRUE(in(path, {"status"}).ok());
  const fs::path spare = path.string() + "-spare";
  ASSERT_TRUE(box_.run({"cp", "-a", path.string(), spare.string()}).ok());
  const fs::path moved = box_.root() / "elsewhere" / path.filename();
  fs::create_directories(moved.parent_path());
  fs::rename(path, moved);
  fs::rename(spare, path);
  const auto whole = [&](const std::string& after) {
    EXPECT_EQ(marked_objects(hub.id), hub.objects) << after;
    EXPECT_EQ(hub.rows(box_), std::vector<std::string>{hub.kept}) << after;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"destroy", "--yes", "--local-only"}, std::vector<std::string>{"purge", "--yes"}}) {
    const RunResult run = in(path, args);
    EXPECT_FALSE(run.ok()) << run.describe();
    EXPECT_THAT(run.err, HasSubstr("was taken as its hub put back"));
    EXPECT_THAT(run.err, HasSubstr("zimbrel hub regenerate --yes"));
    whole(args[0] + " in the spare");
  }
  const RunResult status = in(path, {"status"});
  EXPECT_TRUE(status.ok()) << status.describe();
  // What removes nothing works at once there.
  const RunResult up = in(path, {"up"});
  EXPECT_TRUE(up.ok()) << up.describe();
  EXPECT_EQ(without_ids(marked_objects(hub.id)), without_ids(hub.objects)) << "up in the spare";
  EXPECT_EQ(hub.rows(box_), std::vector<std::string>{hub.kept}) << "up in the spare";
  hub.objects = marked_objects(hub.id);
  const RunResult reached = in(moved, {"status"});
  EXPECT_TRUE(reached.ok()) << reached.describe();
  EXPECT_THAT(reached.err, HasSubstr("is now a hub of its own"));
  ids_.push_back(id_in(moved));
  EXPECT_NE(id_in(moved), hub.id);
  const RunResult copy_destroyed = in(moved, {"destroy", "--yes", "--local-only"});
  EXPECT_TRUE(copy_destroyed.ok()) << copy_destroyed.describe();
  whole("destroy in the moved folder, a copy now");
  EXPECT_EQ(rows_of(hub.id), std::vector<std::string>{"held at " + path.string()});
  // The user answers: the spare is the hub, and its removal goes through.
  const RunResult answered = in(path, {"hub", "regenerate", "--yes"});
  EXPECT_TRUE(answered.ok()) << answered.describe();
  const RunResult destroyed = in(path, {"destroy", "--yes", "--local-only"});
  EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_EQ(marked_objects(hub.id), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zimbrel::e2e
