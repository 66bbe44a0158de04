#include "core/backup/started_database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;

// A database as the engine answers for it, look by look, on a clock that each pause moves on by
// a second.
struct FakeDatabase {
  std::vector<std::optional<bool>> runs;  // one answer a look; the last one repeats
  int ready_after = 0;                    // looks until it accepts connections; -1: never
  std::optional<std::string> stop_error;
  int looks = 0;
  int stops = 0;
  std::chrono::steady_clock::time_point clock{};

  DatabaseStopSteps steps() {
    DatabaseStopSteps s;
    s.runs = [this] { return runs.empty() ? std::optional<bool>(true) : runs[std::min<std::size_t>(looks, runs.size() - 1)]; };
    s.accepts_connections = [this] {
      const int look = looks++;
      return ready_after >= 0 && look >= ready_after;
    };
    s.stop = [this]() -> std::expected<void, std::string> {
      ++stops;
      if (stop_error) return std::unexpected(*stop_error);
      return {};
    };
    s.now = [this] { return clock; };
    s.pause = [this] { clock += 1s; };
    return s;
  }
};

// The stop after a signal: never before the database has set up its data, always within its
// wait, and what it leaves running is said with the way to stop it.
TEST(StopStartedDatabase, StopsOnlyADatabaseThatHasSetUpItsData) {
  struct Case {
    const char* what;
    FakeDatabase database;
    bool known_ready;
    int stops;
    std::string left;  // a part of the answer; empty: none
  };
  const Case cases[] = {
      {"seen ready before the signal", {{}, -1, {}}, true, 1, ""},
      {"ready after three looks", {{}, 3, {}}, false, 1, ""},
      {"ready at once", {{}, 0, {}}, false, 1, ""},
      {"no longer running while it sets up", {{true, true, false}, -1, {}}, false, 0, ""},
      {"not known to run, then ready", {{std::nullopt}, 2, {}}, false, 1, ""},
      {"still setting up when the wait ends", {{}, -1, {}}, false, 0,
       "the database it had started was left running, still setting up its data after 10s: stopping it before it "
       "accepts connections would leave its data unusable; once it does, `zimbrel stop /srv/hub` stops it"},
      {"the stop fails", {{}, 0, "docker compose stop failed: no engine"}, false, 1,
       "the database it had started was left running (docker compose stop failed: no engine): `zimbrel stop /srv/hub` "
       "stops it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDatabase database = c.database;
    const std::string left = stop_started_database(database.steps(), c.known_ready, 10s, "/srv/hub");
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(database.stops, c.stops);
    if (c.known_ready) {
      EXPECT_EQ(database.looks, 0) << "a database known to be ready is stopped at once";
    }
  }
}

// The wait keeps to its limit: looks are made until it has passed, then no more.
TEST(StopStartedDatabase, TheWaitEndsOnceItsLimitHasPassed) {
  FakeDatabase database{{}, -1, {}};
  (void)stop_started_database(database.steps(), false, 10s, "/srv/hub");
  EXPECT_EQ(database.looks, 12) << "looks at 0 s to 11 s, the last one past the limit";
  EXPECT_EQ(database.stops, 0);
}

}  // namespace
}  // namespace zimbrel::core
