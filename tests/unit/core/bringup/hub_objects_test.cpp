#include "core/bringup/hub_objects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/state/hub_mark.hpp"
#include "support/files.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

const std::string kHub(32, 'a');
const std::string kOther(32, 'b');

// An engine whose volumes are the lines of `vols` (name, mark, project), listed by label filter and
// removed by name, but for lab_db, which a container of another project holds.
void volume_engine(const FakeEngine& fake, const std::string& volumes) {
  std::ofstream(fake.dir() / "vols") << volumes;
  fake.answer("compose-down", "");
  fake.script("volume", R"sh(case "$2" in
  ls)
    case "$4" in
      label=zimbrel.hub=*) awk -F'\t' -v w="${4#label=zimbrel.hub=}" '$2==w' "$dir/vols" ;;
      label=com.docker.compose.project=*) awk -F'\t' -v w="${4#label=com.docker.compose.project=}" '$3==w' "$dir/vols" ;;
    esac ;;
  rm)
    if [ "$3" = lab_db ]; then echo "Error response from daemon: remove lab_db: volume is in use" >&2; exit 1; fi
    grep -v "^$3	" "$dir/vols" > "$dir/vols.new"; mv "$dir/vols.new" "$dir/vols" ;;
esac
)sh");
  fake.script("ps", R"sh(for a in "$@"; do [ "$a" = volume=lab_db ] && printf 'other-holder\tother\n'; done; exit 0
)sh");
}

std::vector<Args> calls_starting(const FakeEngine& fake, const Args& prefix) {
  std::vector<Args> out;
  for (const auto& call : fake.calls())
    if (call.args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.args.begin()))
      out.push_back(call.args);
  return out;
}

class HubObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_.path / "Lab";
    fs::create_directories(folder_ / ".zimbrel");
    std::ofstream(folder_ / kHubMarkFile) << kHub << "\n";
    std::ofstream(folder_ / "docker-compose.yaml") << "services: {}\n";
  }
  ScratchFolder scratch_;
  fs::path folder_;
};

TEST_F(HubObjects, RemovalTakesWhatCarriesTheMarkAndNothingOfAnotherHub) {
  FakeEngine fake;
  volume_engine(fake, "lab_before_restore_20260101-000000_postgres\t" + kHub + "\t\n" +  // a restore's safety copy
                          "lab_state\t" + kHub + "\tlab\n" +                               // compose left it
                          "lab_cache\t" + kOther + "\tlab\n" +                             // another hub's
                          "unmarked_elsewhere\t\tother\n");
  auto removed = remove_hub_objects(folder_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(calls_starting(fake, {"volume", "rm"}),
            (std::vector<Args>{{"volume", "rm", "lab_before_restore_20260101-000000_postgres"},
                               {"volume", "rm", "lab_state"}}));
  ASSERT_EQ(calls_starting(fake, {"compose"}).size(), 1u);
  EXPECT_THAT(calls_starting(fake, {"compose"})[0], ::testing::Contains("--project-name"));
  EXPECT_EQ(testing::file_text(fake.dir() / "vols"), "lab_cache\t" + kOther + "\tlab\nunmarked_elsewhere\t\tother\n");
}

TEST_F(HubObjects, WhatStaysIsNamedWithWhatHoldsIt) {
  FakeEngine fake;
  volume_engine(fake, "lab_db\t" + kHub + "\tlab\nlab_before_restore_20260101-000000_minio\t" + kHub + "\t\n");
  auto removed = remove_hub_objects(folder_);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().stack_taken_down);
  EXPECT_EQ(removed.error().message,
            "one object of this deployment is still there: the volume lab_db (in use by the container other-holder of "
            "the project other)");

  // A hub made before marks: what compose labelled with its project is its own, unless another hub's mark says not.
  fs::remove(folder_ / kHubMarkFile);
  FakeEngine legacy;
  volume_engine(legacy, "lab_db\t\tlab\nlab_cache\t" + kOther + "\tlab\n");
  auto left = remove_hub_objects(folder_);
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().message, HasSubstr("the volume lab_db (in use by"));
  EXPECT_THAT(left.error().message, Not(HasSubstr("lab_cache")));
}

TEST_F(HubObjects, AComposeFailureIsNoTakenDownStack) {
  FakeEngine fake;
  fake.answer("compose-down", "", "cannot connect to the docker daemon\n", 1);
  auto removed = remove_hub_objects(folder_);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().stack_taken_down);
  EXPECT_EQ(removed.error().message, "cannot connect to the docker daemon");
  EXPECT_TRUE(calls_starting(fake, {"volume"}).empty()) << "nothing is removed by mark when the stack stays up";
}

TEST_F(HubObjects, AnotherProjectUnderTheNameIsForeignUnlessItCarriesThisMark) {
  FakeEngine fake;
  fake.script("ps", R"sh(case "$4" in label=com.docker.compose.project=lab)
  printf 'lab-db-1\t\tlab\t/srv/lab\n'
  printf 'lab-web-1\t%s\tlab\t/srv/elsewhere/LAB\n' "$(printf 'a%.0s' $(seq 32))" ;; esac
)sh");
  fake.script("volume", R"sh(case "$4" in label=com.docker.compose.project=lab) printf 'lab_data\t\tlab\t\n' ;; esac
)sh");
  auto foreign = foreign_project_objects("lab", std::nullopt, "/srv/Lab");
  ASSERT_TRUE(foreign) << foreign.error();
  ASSERT_EQ(foreign->size(), 3u);
  EXPECT_EQ((*foreign)[0].name, "lab-db-1");
  EXPECT_EQ((*foreign)[0].folder, "/srv/lab");
  EXPECT_EQ((*foreign)[2].kind, EngineObject::Kind::Volume);

  // This hub's own, as on a second run of a creation that was cut short.
  auto own = foreign_project_objects("lab", kHub, "/srv/lab");
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].name, "lab_data") << "an unmarked volume cannot be told to be this hub's";
  EXPECT_EQ(engine_object_text((*own)[0]), "the volume lab_data");
}

}  // namespace
}  // namespace zimbrel::core
