#include "core/bringup/catalogue_jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/generate/generate_fixture.hpp"
#include "core/state/lock_file.hpp"

namespace zimbrel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "running-<service>" makes a service run; "fail-<host>" makes its catalogue job fail once.
constexpr const char* kPs = R"sh(eval last=\${$#}
[ -e "$dir/running-$last" ] && echo 0123abcd
exit 0
)sh";
// The loop finds the service among the arguments: it skips `compose`, `run`, options and the one
// value after `--name`, and stops at the first word left. For `run --name x --no-deps -T tarrow
// catalogue --all` it skips `x` because `named` is `yes` at that point, and stops with
// `host=tarrow`. A failure deletes its own marker, so the next run of that host succeeds.
constexpr const char* kRun = R"sh(for a in "$@"; do
  host=$a
  case "$named$a" in yes*) named= ;; --name) named=yes ;; -*|compose|run) ;; *) break ;; esac
done
if [ -e "$dir/fail-$host" ]; then rm "$dir/fail-$host"; echo "no catalogue today" >&2; exit 3; fi
echo "catalogued $host"
exit 0
)sh";

// Every job's container exited with 0.
constexpr const char* kContainer = R"sh([ "$2" != inspect ] || echo '[{"State":{"Status":"exited","ExitCode":0}}]'
)sh";

records::Description with_catalogue(std::string name) {
  records::Description description;
  description.name = std::move(name);
  description.jobs.emplace("catalogue", records::Job{{"catalogue", "--all"}, "Refresh the catalogue", {}});
  return description;
}

class CatalogueJobs : public ::testing::Test {
 protected:
  // The lock has to be on disk before a test calls `rerun()`, which is handed the folder and not
  // the `Lock`.
  void SetUp() override {
    engine_.script("compose-ps", kPs);
    engine_.script("compose-run", kRun);
    engine_.script("container", kContainer);
    Lock lock = read_lock(folder());
    lock.described.emplace("tarrow", records::Described{"yormund/tarrow:7", with_catalogue("tarrow")});
    lock.described.emplace("cobbard", records::Described{"yormund/cobbard:1", with_catalogue("cobbard")});
    records::Description zephran;
    zephran.name = "zephran";
    lock.described.emplace("zephran", records::Described{"yormund/zephran:1", zephran});
    // Four ways a due host can stand: cobbard and tarrow have a job and differ in their flag,
    // wendle has no description here, and zephran has one without jobs.
    lock.recatalogue = {{"cobbard", true}, {"tarrow", false}, {"wendle", true}, {"zephran", true}};
    ASSERT_TRUE(write_lock(folder(), lock));
  }
  const std::filesystem::path& folder() const { return scratch_.path; }
  void mark(const std::string& name) const { std::ofstream(engine_.dir() / name) << ""; }
  // Keeps the text of progress lines of kind 1 and drops the others. The describe callback returns
  // one default answer per image, so the answers match the images in number but carry nothing.
  std::vector<std::string> rerun() {
    auto sink = [this](ProgressLine line) {
      if (line.kind == 1) events_.push_back(line.text);
    };
    return rerun_catalogue_jobs(folder(), config_, [](std::span<const std::string> images) {
      return std::vector<DescribeAnswer>(images.size());
    }, sink);
  }
  // Reads the lock from disk again, so it shows what a run saved.
  std::vector<std::string> left() const {
    std::vector<std::string> hosts;
    for (const auto& [host, state] : read_lock(folder()).recatalogue) hosts.push_back(host);
    return hosts;
  }

  zimbrel::testing::ScratchFolder scratch_;
  zimbrel::testing::FakeEngine engine_;
  records::HubConfig config_ = testing::load_hub("hub_full.yaml");
  // Grows over successive `rerun()` calls in one test; clear it before checking the lines of a
  // later call.
  std::vector<std::string> events_;
};

TEST_F(CatalogueJobs, NothingRunsWhileTheDatabaseIsStopped) {
  EXPECT_THAT(rerun(), IsEmpty());
  EXPECT_THAT(left(), ElementsAre("cobbard", "tarrow", "wendle", "zephran"));
  // The one call is the question whether the database runs; with no `running-db` marker it prints
  // no container id, and the due hosts stay as they were.
  EXPECT_EQ(engine_.calls().size(), 1U);
}

TEST_F(CatalogueJobs, JobsRunInHostOrderAndAFailedOneStaysForTheNextTime) {
  mark("running-db");
  // cobbard comes first in host order, so its failure also shows that tarrow still gets its turn.
  mark("fail-cobbard");
  EXPECT_THAT(rerun(), ElementsAre("tarrow"));
  EXPECT_THAT(events_,
              ElementsAre("What the hub's services host changed: cobbard catalogues it",
                          "cobbard could not catalogue what the hub's services host \u2014 it runs on, with a catalogue "
                          "that is behind, and tries again at the next start: no catalogue today",
                          "What the hub's services host changed: tarrow catalogues it"));
  // wendle is off and zephran's contract has no catalogue job: both leave without a run.
  EXPECT_THAT(left(), ElementsAre("cobbard"));
  // Overwritten at each `run` call, so it ends as the arguments of tarrow's job, the second of the
  // two.
  std::vector<std::string> last_run;
  for (const auto& call : engine_.calls()) {
    const auto args = zimbrel::testing::without_compose_options(call.args);
    if (args.size() > 1 && args[1] == "run") last_run = args;
  }
  EXPECT_THAT(last_run, ::testing::IsSupersetOf({"run", "--name", "--no-deps", "-T", "tarrow", "catalogue", "--all"}));

  events_.clear();
  // The script removed `fail-cobbard` when it failed, so this run succeeds and clears the last
  // entry; the run after it finds nothing due.
  EXPECT_THAT(rerun(), ElementsAre("cobbard"));
  EXPECT_THAT(left(), IsEmpty());
  EXPECT_THAT(rerun(), IsEmpty());
}

}  // namespace
}  // namespace zimbrel::core
