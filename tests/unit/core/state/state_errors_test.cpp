#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/generate/freeze_error.hpp"
#include "core/bringup/destroy_error.hpp"
#include "core/update/rollback_error.hpp"

namespace zimbrel::core {
namespace {

TEST(RemovalError, TheRemainingVariantsSayWhatWasLeft) {
  struct Case {
    RemovalError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{RemovalError::Unresolvable{"gone"}}, "The deployment folder could not be resolved: gone"},
      {{RemovalError::LoginUnavailable{"no token"}},
       "The hub's login for its coordination server could not be used on this machine, so nothing was deleted: no "
       "token"},
      {{RemovalError::DataNotRemoved{"db_data: busy"}},
       "The stack was taken down, but this hub's data could not be removed: db_data: busy"},
      {{RemovalError::ProfileUnreadable{"bad yaml"}},
       "This hub's configuration could not be read, so its data could not be found: bad yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug_text();
}

TEST(FreezeError, MessagesAreTheVariantsTexts) {
  EXPECT_EQ((FreezeError{FreezeError::Message{"the profile is broken"}}).message(), "the profile is broken");
  EXPECT_EQ((FreezeError{FreezeError::NoSuchService{"nginx"}}).message(), "this hub runs no service called `nginx`");
  EXPECT_EQ((FreezeError{FreezeError::NothingFrozen{}}).message(), "nothing here is frozen");
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ((FreezeError{FreezeError::Io{denied}}).message(), denied.message());
  EXPECT_EQ((FreezeError{FreezeError::NothingFrozen{}}).debug_text(), "NothingFrozen");
  EXPECT_EQ((FreezeError{FreezeError::NoSuchService{"nginx"}}).debug_text(), R"(NoSuchService("nginx"))");
}

TEST(RollbackError, MessagesAreTheVariantsTexts) {
  EXPECT_EQ((RollbackError{RollbackError::Message{"could not read docker-compose.yaml"}}).message(),
            "could not read docker-compose.yaml");
  EXPECT_EQ((RollbackError{RollbackError::NoRecord{}}).message(),
            "there is no record of what this hub was running before \u2014 `hub_lock.json` is written by `zimbrel "
            "update`, so a hub that has not been updated since this existed has nothing to go back to");
  EXPECT_EQ((RollbackError{RollbackError::NothingToRollBack{}}).message(),
            "every service is already on the image it would be rolled back to");
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ((RollbackError{RollbackError::Io{missing}}).message(), missing.message());
  EXPECT_EQ((RollbackError{RollbackError::NoRecord{}}).debug_text(), "NoRecord");
}

}  // namespace
}  // namespace zimbrel::core
