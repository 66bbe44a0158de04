#include "cli/backup_cmd.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/cli/hostile_text.hpp"
#include "unit/platform/capture.hpp"

namespace zimbrel::cli {
namespace {

using Kind = zimbrel::testing::CapturedStream::Kind;

// The backup's folder is named by the user's file system: on a terminal it cannot act, on either
// stream; into a pipe standard output carries it as it is, for scripts.
TEST(BackupOutcomePrinting, TheFolderCannotDriveATerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    SCOPED_TRACE(hostile.name);
    core::BackupOutcome outcome;
    outcome.folder = "/srv/backups/" + hostile.text + "-backup";
    outcome.warnings.push_back("postgres/data of " + hostile.text + " was copied from a running server");
    for (const Kind kind : {Kind::Terminal, Kind::Pipe}) {
      SCOPED_TRACE(kind == Kind::Terminal ? "terminal" : "pipe");
      zimbrel::testing::CapturedStream err(STDERR_FILENO, kind);
      zimbrel::testing::CapturedStream out(STDOUT_FILENO, kind);
      ASSERT_TRUE(print_backup_outcome(outcome));
      const std::string printed = out.finish();
      const std::string narrated = err.finish();
      EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(zimbrel::testing::without_own_colours(narrated)));
      EXPECT_NE(narrated.find("Backup written to /srv/backups/a"), std::string::npos) << narrated;
      if (kind == Kind::Terminal) {
        EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(printed));
        EXPECT_TRUE(printed.starts_with("/srv/backups/a")) << printed;
        EXPECT_TRUE(printed.ends_with("z-backup\n")) << printed;
      } else {
        EXPECT_EQ(printed, outcome.folder + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace zimbrel::cli
