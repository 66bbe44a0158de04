#include "cli/removal_cmd.hpp"

#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

TEST(FolderStays, SaysWhatElseItHoldsOrWhyThatIsNotKnown) {
  EXPECT_EQ(folder_stays_text("/srv/hub", core::DestroyOutcome{{"notes.txt", "photos"}, false}),
            "/srv/hub stays: it also holds notes.txt, photos, which Zimbrel does not recognise as its own.");
  // Neither removed nor listed: no empty list of what it holds.
  core::DestroyOutcome unlisted;
  unlisted.unlisted = "it could not be removed (Directory not empty), and what it holds could not be listed: Permission denied";
  EXPECT_EQ(folder_stays_text("/srv/hub", unlisted),
            "/srv/hub stays: it could not be removed (Directory not empty), and what it holds could not be listed: "
            "Permission denied.");
  // Emptied and still there (a mount point): no empty list of what it holds either.
  core::DestroyOutcome mounted;
  mounted.kept_empty = "it is a mount point, which Zimbrel does not unmount";
  EXPECT_EQ(folder_stays_text("/mnt/hub", mounted), "/mnt/hub stays, empty: it is a mount point, which Zimbrel does not unmount.");
}

}  // namespace
}  // namespace zimbrel::cli
