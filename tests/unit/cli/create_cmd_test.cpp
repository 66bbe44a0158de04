#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cli/handlers.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/platform/capture.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;

// A folder that already holds a hub is refused by the front end itself, before anything else is
// asked or run: a plain message, so the command ends with exit code 1.
TEST(HubCreateFrontEnd, AFolderThatHoldsAHubIsRefusedWithExitCodeOne) {
  zimbrel::testing::ScratchFolder hub;
  {
    std::ofstream profile(hub.path / "hub_config.yaml");
    profile << "version: '2.0'\nkind: hub\n";
  }
  for (const bool dry_run : {false, true}) {
    auto args = std::make_unique<CreateArgs>();
    args->dir = hub.path.string();
    args->server = "local";
    args->yes = true;
    args->dry_run = dry_run;
    CapturedStream out(STDOUT_FILENO, CapturedStream::Kind::Pipe);
    CapturedStream err(STDERR_FILENO, CapturedStream::Kind::Pipe);
    const CommandResult result = run_hub_create(std::move(args), false);
    const std::string shown = err.finish();
    EXPECT_EQ(out.finish(), "");
    ASSERT_FALSE(result.has_value()) << shown;
    EXPECT_EQ(result.error().alternate_text(),
              fs::canonical(hub.path).string() +
                  " already holds a hub \u2014 `zimbrel status` describes it, and `zimbrel up` starts it. Create a new "
                  "one in an empty folder.");
    EXPECT_EQ(exit_code_for(result.error()), 1);
    EXPECT_EQ(shown, "\n  Creating a hub\n\n");
  }
}

}  // namespace
}  // namespace zimbrel::cli
