/*
 * Runs render_service_configs on a scratch hub folder with a fake engine whose `run` is a shell
 * script, so the arguments, mounts and output of an image run can be checked without containers.
 * The fixture first saves a profile and a lock that already holds pimsel's contract; a render then
 * goes from that contract over the facts and overrides files to the run and the written config.
 * The folder carries all state between calls, so a later render in a test sees what an earlier one
 * left. The refusal tests count the recorded `run` calls to show how far the work got.
 */
#include "core/contracts/render_configs.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/generate/generate_fixture.hpp"
#include "core/config/hub.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/overrides.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An image that prints its image, the name of the service its facts are for, and its overrides.
constexpr const char* kRenderScript = R"sh(facts=""; over=""
shift
while [ $# -gt 0 ]; do
  case "$1" in
    --rm) shift ;;
    --name|--label) shift 2 ;;
    --mount) f=${2#type=bind,source=}
        case "$f" in
          *,target=/hub/facts.yaml,ro) facts=${f%,target=/hub/facts.yaml,ro} ;;
          *,target=/hub/overrides.yaml,ro) over=${f%,target=/hub/overrides.yaml,ro} ;;
        esac
        shift 2 ;;
    *) break ;;
  esac
done
echo "image: $1"
echo "command: $2"
grep -q 'pimsel' "$facts" && echo "facts: pimsel"
[ -n "$over" ] && echo "overrides: $(tr '\n' ' ' < "$over")"
exit 0
)sh";

// The word in `render` is what the fake image receives after its own name and prints back as
// `command: render`.
records::Description pimsel_contract() {
  records::Description description;
  description.name = "pimsel";
  description.render = {"render"};
  return description;
}

class RenderConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(save_profile(folder(), new_hub_profile(config_)));
    Lock lock = read_lock(folder());
    // The recorded image has to equal the one the loaded hub gives pimsel. While the two match, a
    // render takes the contract from the lock and describes nothing; a test that needs a describe
    // call changes the image in `config_` first.
    lock.described.emplace("pimsel", records::Described{"yormund/pimsel:2", pimsel_contract()});
    ASSERT_TRUE(write_lock(folder(), lock));
    engine_.script("run", kRenderScript);
  }
  const fs::path& folder() const { return scratch_.path; }
  // A default DescribeAnswer is a success holding no description, so this stands for images that
  // answer without a contract, not for images that fail. `described_` adds up the images asked,
  // not the calls made.
  std::expected<std::vector<std::string>, RenderError> render() {
    return render_service_configs(folder(), config_, {}, [this](std::span<const std::string> images) {
      described_ += images.size();
      return std::vector<DescribeAnswer>(images.size());
    });
  }
  std::size_t runs() const {
    std::size_t count = 0;
    // The comparison is added as 0 or 1. Testing for empty arguments first keeps args[0] valid,
    // and other engine calls, such as `rm`, are left out of the count.
    for (const auto& call : engine_.calls()) count += !call.args.empty() && call.args[0] == "run";
    return count;
  }
  std::string config_text() const { return testing::slurp_file(folder() / "configs/pimsel.yaml"); }

  zimbrel::testing::ScratchFolder scratch_;
  zimbrel::testing::FakeEngine engine_;
  HubConfig config_ = testing::load_hub("hub_minimal.yaml");
  std::size_t described_ = 0;
};

TEST_F(RenderConfigs, TheImageWritesTheConfigFromItsFactsAndRunsAgainOnlyWhenSomethingChanged) {
  auto first = render();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(*first, ElementsAre("pimsel"));
  EXPECT_EQ(described_, 0U) << "the recorded contract is for the current image";
  EXPECT_EQ(config_text(), "image: yormund/pimsel:2\ncommand: render\nfacts: pimsel\n");
  // The mask drops the file type bits from st_mode, leaving the permissions: the facts may be read
  // and written by their owner alone.
  struct stat facts {};
  ASSERT_EQ(::stat((folder() / "facts/pimsel.yaml").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777U, 0600U);
  const Lock lock = read_lock(folder());
  // The lock keeps the hash of the config twice, by path and by service, and both have to match
  // the bytes on disk.
  EXPECT_EQ(lock.files.at("configs/pimsel.yaml"), sha256_hex(config_text()));
  EXPECT_EQ(lock.rendered.at("pimsel").config, sha256_hex(config_text()));
  ASSERT_EQ(runs(), 1U);
  // Without an overrides file only the facts are mounted.
  EXPECT_EQ(std::ranges::count(engine_.calls().back().args, std::string("--mount")), 1);

  // With nothing changed the service is still listed in the result although no image ran: the list
  // names services whose config is in place, not the runs made.
  auto again = render();
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, ElementsAre("pimsel"));
  EXPECT_EQ(runs(), 1U);

  // An ofstream does not create missing folders, so this comes first. The temporary stream closes
  // at the end of its statement, which puts the text on disk before the render reads it. The new
  // file counts as a change: one more run, now with two mounts.
  fs::create_directories(folder() / "overrides");
  std::ofstream(folder() / "overrides/pimsel.yaml") << "log_level: debug\n";
  ASSERT_TRUE(render());
  EXPECT_EQ(runs(), 2U);
  EXPECT_EQ(std::ranges::count(engine_.calls().back().args, std::string("--mount")), 2);
  EXPECT_THAT(config_text(), HasSubstr("overrides: log_level: debug"));

  // The inputs are the same as before here; the edited output alone has to cause a third run,
  // which replaces the edit.
  std::ofstream(folder() / "configs/pimsel.yaml") << "edited by hand\n";
  ASSERT_TRUE(render());
  EXPECT_EQ(runs(), 3U);
  EXPECT_THAT(config_text(), HasSubstr("image: yormund/pimsel:2"));
}

// A render run of a hub carries its mark and the folder it was run for, as every run the program
// makes for a hub: a copy of the folder judges it by that folder.
TEST_F(RenderConfigs, ARenderRunCarriesTheHubsMarkAndFolder) {
  // The mark has to exist before the render, since its id is the expected value of the first
  // label.
  const auto id = ensure_hub_mark(folder());
  ASSERT_TRUE(id.has_value());
  auto rendered = render();
  ASSERT_TRUE(rendered) << rendered.error().message();
  ASSERT_EQ(runs(), 1U);
  const std::vector<std::string> run = engine_.calls().back().args;
  // Collects every word that follows the option, in order: `--label a --label b` gives {a, b}. The
  // bound i + 1 < size keeps an option at the very end from reading past the list.
  const auto after = [&](const std::string& option) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < run.size(); ++i)
      if (run[i] == option) values.push_back(run[i + 1]);
    return values;
  };
  EXPECT_THAT(after("--label"), ElementsAre("zimbrel.hub=" + *id, "zimbrel.folder=" + engine_folder_text(folder())));
  // The script skips `--label` and its value before it takes the image name, so the labels leave
  // the output the same as in a run without a mark.
  EXPECT_EQ(config_text(), "image: yormund/pimsel:2\ncommand: render\nfacts: pimsel\n");
}

TEST_F(RenderConfigs, RefusalsAndFailuresOfTheImage) {
  struct Case {
    const char* script;
    const char* message;
    bool removed;  // the run was stopped and its container removed by force
    // Test builds take the limit of render runs from ZIMBREL_TEST_RUN_LIMIT_SECONDS: short for the
    // run that never ends, long enough elsewhere for a loaded machine to reach the output bound.
    const char* limit = "10";
  };
  // Status 78 has a sentence of its own, status 2 the general one, and both quote the trimmed
  // stderr. `exec` replaces the shell with the endless program, so no child is left to outlive a
  // stopped shell. Each line of `yes` is 17 bytes with its newline, so about 246,724 lines pass 4
  // MiB.
  for (const Case& c : {
           Case{"echo '  no database here  ' >&2; exit 78",
                "`pimsel` cannot be configured for this hub as it is. no database here", false},
           Case{"echo 'broken' >&2; exit 2", "`pimsel`'s image failed to write its config: broken", false},
           Case{"exec sleep 30",
                "`pimsel`'s image failed to write its config: `yormund/pimsel:2` did not finish within 1s, so it was "
                "stopped",
                true, "1"},
           Case{"exec yes 'log_level: debug'",
                "`pimsel`'s image failed to write its config: `yormund/pimsel:2` wrote more than 4 MiB of output, far "
                "more than any answer, so it was stopped",
                true},
       }) {
    ::setenv("ZIMBREL_TEST_RUN_LIMIT_SECONDS", c.limit, 1);
    engine_.script("run", c.script);
    // The bound of 20 seconds lies above the longest limit of 10 and below the 30 that `sleep`
    // would take if it were not stopped.
    const auto began = std::chrono::steady_clock::now();
    auto result = render();
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << c.script;
    EXPECT_FALSE(fs::exists(folder() / "configs/pimsel.yaml"));
    const auto calls = engine_.calls();
    ASSERT_FALSE(calls.empty());
    // After a stopped run the last two calls are `run` and then `rm --force`. The name to remove
    // is taken from the run itself, where word 2 is `--name` and word 3 its value, hence the check
    // for at least four words.
    if (c.removed) {
      ASSERT_GE(calls.size(), 2U);
      const auto& run = calls[calls.size() - 2].args;
      ASSERT_GE(run.size(), 4U);
      EXPECT_EQ(run[2], "--name");
      EXPECT_EQ(calls.back().args, (std::vector<std::string>{"rm", "--force", run[3]})) << c.script;
    } else {
      // An image that ended by itself needs no removal, so the run is the last call.
      EXPECT_EQ(calls.back().args[0], "run") << c.script;
    }
  }
  ::unsetenv("ZIMBREL_TEST_RUN_LIMIT_SECONDS");
}

// An overrides file past the bound, or one that is not a regular file, is refused before any image
// runs, naming the file (and the bound); an overrides folder that is a link is not followed.
TEST_F(RenderConfigs, OverridesThatCannotBeHandedOverStopBeforeAnyRun) {
  const fs::path file = folder() / "overrides/pimsel.yaml";
  struct Case {
    const char* name;
    // The makers return void because ASSERT macros need that; a failed one ends only the maker,
    // not the test.
    void (*make)(const fs::path& file);
    std::string said;
  };
  // The first file is the limit plus four bytes: "a: " before the filler and a newline after it. A
  // plain open of a FIFO for reading waits for a writer, and /dev/zero never ends, so reading
  // either without looking at its type first could hang.
  const Case cases[] = {
      {"too large",
       [](const fs::path& f) { std::ofstream(f) << "a: " << std::string(kOverridesFileLimit, 'x') << "\n"; },
       ": larger than 1 MiB, more than an overrides file holds"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, ": not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so that no maker meets the file of the case before.
    // remove_all deletes a symbolic link itself and not its target.
    fs::remove_all(folder() / "overrides");
    fs::create_directories(folder() / "overrides");
    c.make(file);
    auto result = render();
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<RenderError::Overrides>(result.error().value));
    EXPECT_EQ(result.error().message(),
              "`pimsel`'s overrides were not handed to its image, so nothing was run: could not read " + file.string() +
                  c.said);
    EXPECT_EQ(runs(), 0U);
  }
  // This folder is a sibling of the scratch folder, named after it to keep parallel runs apart,
  // and is therefore removed by hand below. Its overrides file is small and regular, which leaves
  // the link as the only ground for refusal.
  const fs::path outside = scratch_.path.parent_path() / (scratch_.path.filename().string() + "-outside");
  fs::create_directories(outside);
  std::ofstream(outside / "pimsel.yaml") << "log_level: debug\n";
  fs::remove_all(folder() / "overrides");
  fs::create_symlink(outside, folder() / "overrides");
  auto linked = render();
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message(), HasSubstr((folder() / "overrides").string() +
                                                  ": a symbolic link, which is not followed here"));
  EXPECT_EQ(runs(), 0U);
  fs::remove_all(outside);
}

// The facts and configs folders are the hub's own: a link in their place is refused, and the folder
// it leads to is neither written into nor given another mode.
TEST_F(RenderConfigs, LinkedFactsOrConfigsFoldersAreNotWrittenThrough) {
  for (const char* owned : {"facts", "configs"}) {
    SCOPED_TRACE(owned);
    const fs::path outside = scratch_.path.parent_path() / (scratch_.path.filename().string() + "-" + owned);
    fs::create_directories(outside);
    // Mode 0750 is set explicitly, so that a render which tightened or loosened the mode through
    // the link would show in the comparison below.
    fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Both folders go in each round, which makes `owned` the only link present.
    fs::remove_all(folder() / "facts");
    fs::remove_all(folder() / "configs");
    fs::create_symlink(outside, folder() / owned);
    auto result = render();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(),
                HasSubstr((folder() / owned).string() + ": a symbolic link, which is not followed here"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // remove takes away the link and leaves its target, which the next line clears.
    fs::remove(folder() / owned);
    fs::remove_all(outside);
  }
}

TEST_F(RenderConfigs, AnImageThatCouldNotBeAskedStopsBeforeAnythingIsWrittenOrRecorded) {
  // The lock still records version 2, so this image has to be described, and the describer below
  // fails for every image. The older record has to survive that failure unchanged.
  hub_service_by_name_mut(config_, "pimsel").image = "yormund/pimsel:3";
  auto result = render_service_configs(folder(), config_, {}, [](std::span<const std::string> images) {
    std::vector<DescribeAnswer> answers;
    for (const auto& image : images)
      answers.emplace_back(std::unexpected(DescribeFailure{image, "`" + image + "` did not finish within 600s"}));
    return answers;
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<RenderError::Undescribed>(result.error().value));
  EXPECT_EQ(result.error().message(),
            "`pimsel` could not be set up: `yormund/pimsel:3` did not finish within 600s. Nothing was recorded for "
            "it, so the next run asks again.");
  EXPECT_EQ(runs(), 0U);
  EXPECT_FALSE(fs::exists(folder() / "facts/pimsel.yaml"));
  EXPECT_EQ(read_lock(folder()).described.at("pimsel").image, "yormund/pimsel:2");
}

TEST_F(RenderConfigs, AServiceWithoutAContractStopsBeforeAnyRun) {
  Lock lock = read_lock(folder());
  // The record stays, for the same image but with no description. That means "asked, and had no
  // contract", so the render refuses without asking again.
  lock.described.at("pimsel").description.reset();
  ASSERT_TRUE(write_lock(folder(), lock));
  auto result = render();
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<RenderError::NoContract>(result.error().value));
  EXPECT_EQ(runs(), 0U);

  // A host that could lead out of the folder is refused before its image runs or its files are written.
  HubConfig escaping = config_;
  hub_service_by_name_mut(escaping, "pimsel").host = "../pimsel";
  auto unsafe = render_service_configs(folder(), escaping, {}, [](std::span<const std::string> images) {
    return std::vector<DescribeAnswer>(images.size());
  });
  ASSERT_FALSE(unsafe);
  EXPECT_THAT(unsafe.error().message(), HasSubstr("\"../pimsel\""));
  EXPECT_EQ(runs(), 0U);
  EXPECT_FALSE(fs::exists(folder().parent_path() / "pimsel.yaml"));

  // A changed image is described again, once, and its answer recorded.
  hub_service_by_name_mut(config_, "pimsel").image = "yormund/pimsel:3";
  // Both renders fail because the answer holds no contract. The first records that answer for
  // version 3, so the second finds it in the lock: `described_` ends at 1, not 2.
  EXPECT_FALSE(render());
  EXPECT_FALSE(render());
  EXPECT_EQ(described_, 1U);
  EXPECT_EQ(read_lock(folder()).described.at("pimsel").image, "yormund/pimsel:3");
}

}  // namespace
}  // namespace zimbrel::core
