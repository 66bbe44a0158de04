// The built program with its standard output on a full device: what it writes there is for
// scripts, so a write that fails is the command's failure.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/overrides.hpp"
#include "core/state/profile.hpp"
#include "platform/process.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;

class BuiltProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-stdout-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The program run in the scratch folder with its own data folder and standard output sent to
  // `out`; answers its exit code and standard error.
  platform::Output run(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\" >" + out, ZIMBREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Command command("/bin/sh", argv);
    command.in = platform::Stdio::null;
    command.cwd = root_;
    command.set_env("ZIMBREL_DATA_DIR", (root_ / "data").string());
    command.set_env("HOME", root_.string());
    auto ran = platform::run_captured(command, {.deadline = std::chrono::seconds(60), .stop = {}});
    if (!ran) ADD_FAILURE() << ran.error().text();
    return ran ? *ran : platform::Output{};
  }

  // A hub folder with a profile, and a configuration override for one of its services.
  void make_hub() {
    auto options = core::default_hub_options();
    options.coord_server = "https://coord.example.org";
    options.services = std::vector<std::string>{"tarrow"};
    const fs::path folder = root_ / "hub";
    fs::create_directories(folder);
    if (!core::save_profile(folder, core::new_hub_profile(core::build_hub_config(options))))
      ADD_FAILURE() << "profile not saved";
    const fs::path override_file = core::override_file_path(folder, "tarrow");
    fs::create_directories(override_file.parent_path());
    std::ofstream(override_file) << "log_level: debug\n";
  }

  fs::path root_;
};

TEST_F(BuiltProgram, AFullStandardOutputFailsEveryCommandTheSameWay) {
  make_hub();
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "list"},
      {"hub", "templates", "--json"},
      {"--version"},
      {"--help"},
      {"config", "show", "--in", "hub", "tarrow"},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& arg : args) what += arg + " ";
    // The same command writes its answer when it can.
    const auto written = run(args, "/dev/null");
    EXPECT_EQ(written.status.code, 0) << what << written.err;

    const auto full = run(args, "/dev/full");
    EXPECT_EQ(full.status.code, 1) << what;
    EXPECT_NE(full.err.find("\u2717 could not write to standard output: No space left on device\n"), std::string::npos)
        << what << full.err;
  }
}

TEST_F(BuiltProgram, UpdateAsJsonWithoutCheckRefusesBeforeAnythingElse) {
  make_hub();
  // Not even the hub is looked at: the refusal comes before the registries are asked.
  for (const std::string target : {"hub", "no-such-folder"}) {
    const auto refused = run({"--json", "update", target}, "/dev/null");
    EXPECT_EQ(refused.status.code, 1) << target;
    EXPECT_NE(refused.err.find("--json reports; pass --check with it, or drop --json to apply"), std::string::npos)
        << target << ": " << refused.err;
  }
}

}  // namespace
}  // namespace zimbrel::cli
