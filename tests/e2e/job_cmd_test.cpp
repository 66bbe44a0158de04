/*
 * Runs `job list` against hub folders and checks its exit code, both output streams and the bytes
 * of the lock. JobHub first writes such a folder: a saved profile naming an image for each service
 * and, when given descriptions, a lock that already holds them. Two tests fill that lock by hand
 * with the contracts built here, one of them leaving a service undescribed. The engine test starts
 * with no lock and reads back the one the command writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/profile.hpp"
#include "e2e/harness.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using records::Description;
using records::Job;

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hub of the task service and wendle, without an identity server of its own, with the given
// images and a lock whose contract cache holds `described`.
struct JobHub {
  fs::path folder;
  records::HubConfig config;

  JobHub(Sandbox& sandbox, const std::string& tarrow_image, const std::string& wendle_image,
         std::map<std::string, records::Described> described) {
    folder = sandbox.make_folder("hub");
    auto options = core::default_hub_options();
    options.coord_server = "https://coord.example.org";
    options.services = std::vector<std::string>{"tarrow", "wendle"};
    config = core::build_hub_config(options);
    // The images must be set before the profile is made from the config below, or the saved hub
    // would not name the images the lock entries are keyed to.
    core::hub_service_by_name_mut(config, "tarrow").image = tarrow_image;
    core::hub_service_by_name_mut(config, "wendle").image = wendle_image;
    if (!core::save_profile(folder, core::new_hub_profile(config))) throw std::runtime_error("profile not saved");
    // An empty map writes no lock file at all, which is how the engine test starts without a
    // cache.
    if (!described.empty()) {
      records::Lock lock;
      lock.version = 1;
      lock.described = std::move(described);
      Sandbox::write_file(folder / "hub_lock.json", records::lock_text(lock));
    }
  }
  std::string host(std::string_view service) const { return core::hub_service_by_name(config, service).host; }
};

// `migrate` includes `seed` and is also the prepare job, so its row shows both notes; `seed` has
// an empty summary and includes nothing.
Description tarrow_contract() {
  Description d;
  d.contract = 2;
  d.name = "tarrow";
  d.jobs["migrate"] = Job{{"manage", "migrate"}, "Apply migrations.", {"seed"}};
  d.jobs["seed"] = Job{{"manage", "seed"}, "", {}};
  d.prepare = "migrate";
  return d;
}

Description jobless_contract() {
  Description d;
  d.contract = 2;
  d.name = "wendle";
  return d;
}

TEST(JobList, TablesAndDocumentFromTheCachedContracts) {
  Sandbox sandbox;
  JobHub hub(sandbox, "yormund/tarrow:70", "yormund/wendle:40",
             {{"tarrow", {"yormund/tarrow:70", tarrow_contract()}}, {"wendle", {"yormund/wendle:40", jobless_contract()}}});
  // The expected output below spells these names out, so the test stops here if the hosts differ
  // from them.
  ASSERT_EQ(hub.host("tarrow"), "tarrow");
  ASSERT_EQ(hub.host("wendle"), "wendle");
  const std::string lock_before = text_of(hub.folder / "hub_lock.json");

  RunResult text = sandbox.zimbrel({"job", "list", "--in", hub.folder.string()});
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_EQ(text.out, "");
  // Names are padded to the longest, `migrate` with 7 characters, plus two spaces; `seed` is
  // therefore followed by 5 spaces, which stay even though its summary is empty.
  EXPECT_EQ(text.err,
            "\n  tarrow\n"
            "  migrate  Apply migrations. (run before every start on a new build) Runs: seed.\n"
            "  seed     \n"
            "\n  wendle\n"
            "    offers no jobs\n"
            "\n");

  RunResult json = sandbox.zimbrel({"--json", "job", "list"}, in_folder(hub.folder));
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  const auto expected = nlohmann::json::parse(R"({
    "tarrow": {
      "jobs": {
        "migrate": {"command": ["manage", "migrate"], "includes": ["seed"], "summary": "Apply migrations."},
        "seed": {"command": ["manage", "seed"], "includes": [], "summary": ""}
      },
      "prepare": "migrate"
    },
    "wendle": {"jobs": {}, "prepare": null}
  })");
  // Parsing drops the literal's layout and sorts the keys, so this compares the exact text of a
  // two-space dump plus one newline.
  EXPECT_EQ(json.out, expected.dump(2) + "\n");

  RunResult one = sandbox.zimbrel({"--json", "job", "list", "wendle", "--in", hub.folder.string()});
  ASSERT_TRUE(one.ok()) << one.describe();
  EXPECT_EQ(one.out, "{\n  \"wendle\": {\n    \"jobs\": {},\n    \"prepare\": null\n  }\n}\n");

  EXPECT_EQ(text_of(hub.folder / "hub_lock.json"), lock_before) << "nothing was stale, so nothing is rewritten";
}

TEST(JobList, AServiceWithoutAContractEndsTheCommandBeforeAnyTable) {
  Sandbox sandbox;
  // The entry for `wendle` exists but holds no description, while `tarrow` could be listed.
  JobHub hub(sandbox, "yormund/tarrow:70", "yormund/wendle:40",
             {{"tarrow", {"yormund/tarrow:70", tarrow_contract()}}, {"wendle", {"yormund/wendle:40", std::nullopt}}});

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"job", "list", "--in", hub.folder.string()}, "`wendle` is not a service of this hub whose image describes itself"},
      {{"--json", "job", "list", "--in", hub.folder.string()},
       "`wendle` is not a service of this hub whose image describes itself"},
      {{"job", "list", "ghost", "--in", hub.folder.string()},
       "`ghost` is not a service of this hub whose image describes itself"},
  };
  for (const auto& c : cases) {
    RunResult run = sandbox.zimbrel(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    // The whole of stderr is compared, so a table for `tarrow` printed ahead of the error would
    // fail here.
    EXPECT_EQ(run.err, "  \u2717 " + c.error + "\n") << run.describe();
  }

  const fs::path elsewhere = sandbox.make_folder("empty");
  RunResult nowhere = sandbox.zimbrel({"job", "list"}, in_folder(elsewhere));
  EXPECT_EQ(nowhere.exit_code, 1) << nowhere.describe();
  EXPECT_NE(nowhere.err.find("this directory holds no deployment"), std::string::npos) << nowhere.err;
}

TEST(JobListEngine, DescribesStandInImagesOnceAndKeepsWhatTheySaid) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  JobHub hub(sandbox, "yormund/tarrow:7", "yormund/wendle:4", {});

  RunResult first = sandbox.zimbrel({"--json", "job", "list", "--in", hub.folder.string()});
  ASSERT_TRUE(first.ok()) << first.describe();
  const auto document = nlohmann::json::parse(first.out);
  // Indexing a const json object with a missing key is undefined, so this has to stop the test
  // before the lookups below.
  ASSERT_TRUE(document.contains("tarrow")) << first.out;
  EXPECT_EQ(document["tarrow"]["prepare"], "migrate");
  // The image's own command is `migrate` alone, unlike the `manage migrate` of tarrow_contract.
  EXPECT_EQ(document["tarrow"]["jobs"]["migrate"]["command"], nlohmann::json::array({"migrate"}));
  EXPECT_TRUE(document.contains("wendle")) << first.out;

  const auto lock = nlohmann::json::parse(text_of(hub.folder / "hub_lock.json"));
  EXPECT_EQ(lock["described"]["tarrow"]["image"], "yormund/tarrow:7");
  EXPECT_EQ(lock["described"]["tarrow"]["description"]["name"], "tarrow");

  // The second run starts from the lock the first one left; it must print the same document and
  // leave those bytes unchanged.
  const std::string cached = text_of(hub.folder / "hub_lock.json");
  RunResult second = sandbox.zimbrel({"--json", "job", "list", "--in", hub.folder.string()});
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(text_of(hub.folder / "hub_lock.json"), cached);
}

}  // namespace
}  // namespace zimbrel::e2e
