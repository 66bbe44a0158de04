#include "core/update/apply.hpp"
#include "core/update/preview.hpp"

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/profile.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using Names = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UpdateLists, NamesWithMappedValuesFollowTheEntriesAndSkipNamesWithoutImage) {
  const std::vector<UpdateEntry> entries = {{"tarrow", {"tarrow-ricker"}}, {"pimsel", {}}, {"gone", {}}};
  const std::map<std::string, std::string> images = {
      {"pimsel", "p:8"}, {"tarrow", "t:8"}, {"tarrow-ricker", "t:8-ricker"}, {"db", "v:1"}};
  EXPECT_EQ(names_with_mapped_values(entries, images),
            (Pairs{{"tarrow", "t:8"}, {"tarrow-ricker", "t:8-ricker"}, {"pimsel", "p:8"}}));
}

TEST(UpdateLists, DropExcludedServicesLeavesPinnedPlannedAndHeld) {
  const Pairs entries = {{"db", "v:1"}, {"redis", "r:8"}, {"pimsel", "p:8"}, {"gateway", "c:2"}, {"wendle", "w:4"}};
  const std::map<std::string, records::Pin> pins = {{"db", {"v:1", "sha256:1"}}};
  const Pairs planned = {{"pimsel", "p:8"}};
  const Pairs held = {{"wendle", "a reason"}};
  EXPECT_EQ(drop_excluded_services(entries, pins, planned, held), (Pairs{{"redis", "r:8"}, {"gateway", "c:2"}}));
}

TEST(UpdateLists, SmallListHelpers) {
  EXPECT_EQ(config_file_paths(Names{"Caddyfile", "pimsel.yaml"}), (Names{"configs/Caddyfile", "configs/pimsel.yaml"}));
  EXPECT_EQ(names_not_in_list(Names{"a", "b", "c", "b"}, Names{"b"}), (Names{"a", "c"}));
  EXPECT_EQ(names_not_in_list(Names{}, Names{"b"}), Names{});
}

TEST(KeepHeldImages, AHeldServiceAndItsCompanionsGoBackToWhatTheyRunTheOthersMove) {
  records::HubConfig original = build_hub_config(default_hub_options());
  const std::string tarrow = hub_service_by_name(original, "tarrow").host;
  const std::string pimsel = hub_service_by_name(original, "pimsel").host;
  const auto companions = companion_containers(original, tarrow);
  ASSERT_FALSE(companions.empty()) << "the task service runs its periodic runner beside it";
  std::map<std::string, std::string> before;
  for (const auto& container : hub_container_images(original)) before.emplace(container.host, container.image);

  records::HubConfig config = original;
  std::vector<std::string> moved = {tarrow, pimsel, "db"};
  moved.insert(moved.end(), companions.begin(), companions.end());
  for (const auto& host : moved) set_container_image(config, host, "moved/" + host + ":99");
  keep_held_images(config, original, Pairs{{tarrow, "its release asks for a newer task service"}});

  std::map<std::string, std::string> after;
  for (const auto& container : hub_container_images(config)) after.emplace(container.host, container.image);
  EXPECT_EQ(after.at(tarrow), before.at(tarrow));
  for (const auto& companion : companions) EXPECT_EQ(after.at(companion), before.at(companion)) << companion;
  EXPECT_EQ(after.at(pimsel), "moved/" + pimsel + ":99");
  EXPECT_EQ(after.at("db"), "moved/db:99");
}

constexpr std::string_view kQuery = "`docker compose ps --status running --services`";

// A query that failed or passed its limit is "not known", whatever it printed: never "not running".
TEST(RunningServices, AQueryThatWasNotAnsweredSaysWhyAndNamesItself) {
  using Run = std::expected<CapturedOutput, std::string>;
  const auto exited = [](int code, std::string out, std::string err) {
    CapturedOutput output;
    output.status.code = code;
    output.out = std::move(out);
    output.err = std::move(err);
    return Run(std::move(output));
  };
  const std::string timeout = "docker compose ps did not answer within 30s; `zimbrel doctor` checks the engine";
  struct Case {
    const char* what;
    Run run;
    std::optional<std::set<std::string>> running;  // none: not known
    std::string why = "";
  };
  const Case cases[] = {
      {"running", exited(0, "db\r\npimsel\n\n  redis \n", ""), std::set<std::string>{"db", "pimsel", "redis"}},
      {"stopped", exited(0, "", ""), std::set<std::string>{}},
      {"failed", exited(1, "", "Cannot connect to the Docker daemon\n"), std::nullopt,
       std::string(kQuery) + " failed: Cannot connect to the Docker daemon"},
      {"failed, printing names", exited(1, "db\n", ""), std::nullopt, std::string(kQuery) + " failed: exited with exit code: 1"},
      {"timed out", Run(std::unexpected(timeout)), std::nullopt, std::string(kQuery) + " gave no answer: " + timeout},
  };
  for (const auto& c : cases) {
    const RunningServices answer = read_running_services(c.run);
    if (c.running) {
      ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
      EXPECT_EQ(*answer, *c.running) << c.what;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error(), c.why) << c.what;
    }
  }
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files.emplace(std::filesystem::relative(entry.path(), folder).string(), bytes.str());
  }
  return files;
}

// Which services run decides what the update stops, starts and leaves running: an engine that does
// not say stops it before the backup, the record of what runs or any other change.
TEST(ApplyUpdate, AnUnansweredQueryOfWhatRunsStopsItBeforeItChangesAnything) {
  struct Case {
    const char* what;
    std::string script;  // the stand-in's answer to `compose ps`
    std::string why;
  };
  const Case cases[] = {
      {"failed", "echo 'Cannot connect to the Docker daemon' >&2; exit 1\n",
       std::string(kQuery) + " failed: Cannot connect to the Docker daemon"},
      {"timed out", "exec sleep 30\n",
       std::string(kQuery) +
           " gave no answer: docker compose ps did not answer within 1s; `zimbrel doctor` checks the engine"},
  };
  for (const auto& c : cases) {
    zimbrel::testing::FakeEngine fake;
    zimbrel::testing::ScratchFolder root;
    zimbrel::testing::ScopedEnvironment env;
    env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1");
    const std::filesystem::path hub = root.path / "hub";
    std::filesystem::create_directories(hub);
    ASSERT_TRUE(save_profile(hub, new_hub_profile(build_hub_config(default_hub_options()))));
    const auto before = files_under(root.path);
    fake.script("compose-ps", c.script);

    UpdateOptions options;
    options.services = {"pimsel"};
    options.moves = {ImageMove{"pimsel", "yormund/pimsel:7", "yormund/pimsel:8"}};
    options.backup_into = root.path / "backups";
    const auto failed = apply_update(hub, options, [](const UpdateEvent&) {});

    ASSERT_FALSE(failed.has_value()) << c.what;
    EXPECT_EQ(failed.error().message(),
              "the update was stopped before it changed anything: which of this hub's services run is not known (" +
                  c.why + "), and the update decides on that what it stops and starts again. Nothing was changed.")
        << c.what;
    EXPECT_EQ(files_under(root.path), before) << c.what << ": no backup, no record, no copy of the files";
    EXPECT_FALSE(failed.error().backup.has_value());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u) << c.what << ": nothing but the query ran";
    EXPECT_EQ(std::vector<std::string>(calls[0].args.end() - 4, calls[0].args.end()),
              (std::vector<std::string>{"ps", "--status", "running", "--services"}));
  }
}

// A login that is there and does not read stops the update and its preview before anything runs:
// nothing is backed up, recorded, fetched or written on settings made as if the hub had none.
TEST(UnreadableLoginAtUpdate, StopsTheUpdateAndThePreviewBeforeTheEngineIsAsked) {
  const std::string damaged[] = {"{\"version\": 1, \"server\": \"https://coord.example.org\"",
                                 "{\"version\": 1, \"server\": \"\xc3\x28\"}\n"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    zimbrel::testing::FakeEngine fake;
    zimbrel::testing::ScratchFolder root;
    const std::filesystem::path hub = root.path / "hub";
    std::filesystem::create_directories(hub);
    ASSERT_TRUE(save_profile(hub, new_hub_profile(build_hub_config(default_hub_options()))));
    std::ofstream(hub / "hub_credentials.json", std::ios::binary) << text;
    const auto before = files_under(root.path);
    const std::string named = (hub / "hub_credentials.json").string() + " cannot be read (";

    UpdateOptions options;
    options.services = {"pimsel"};
    options.moves = {ImageMove{"pimsel", "yormund/pimsel:7", "yormund/pimsel:8"}};
    options.backup_into = root.path / "backups";
    const auto failed = apply_update(hub, options, [](const UpdateEvent&) {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with(named)) << failed.error().message();
    EXPECT_FALSE(failed.error().backup.has_value());

    const std::vector<std::string> names = {"pimsel"};
    const auto previewed = preview_update(hub, names, options.moves, [](const UpdateEvent&) {});
    ASSERT_FALSE(previewed.has_value());
    EXPECT_TRUE(previewed.error().message().starts_with(named)) << previewed.error().message();

    EXPECT_EQ(files_under(root.path), before);
    EXPECT_TRUE(fake.calls().empty()) << fake.calls().size() << " engine runs";
  }
}

}  // namespace
}  // namespace zimbrel::core
