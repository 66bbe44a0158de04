/*
 * Checks how engine_failure_cause turns the text of a failed engine command into a known cause.
 * Messages about exhausted address pools must give kNoAddressPoolLeft, while other daemon errors
 * and an empty text must give no cause. A second test reads that constant for the facts and
 * commands a user needs.
 */
#include "core/engine/engine_failures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core {
namespace {

TEST(EngineFailureCause, ExplainsExhaustedAddressPoolsWhereverTheEngineSaysSo) {
  struct Case {
    std::string said;
    bool explained;
  };
  const Case cases[] = {
      {"failed to create network lab_default: Error response from daemon: could not find an available, "
       "non-overlapping IPv4 address pool among the defaults to assign to the network",
       true},
      {"docker compose up failed:\n Network lab_default  Creating\nError response from daemon: could not find an "
       "available, non-overlapping IPv4 address pool among the defaults to assign to the network\n",
       true},
      // Docker before 20.10.
      {"Error response from daemon: all predefined address pools have been fully subnetted", true},
      {"Error response from daemon: Pool overlaps with other one on this address space", false},
      {"Error response from daemon: driver failed programming external connectivity: port is already allocated",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    // In the second case the daemon's sentence stands on the third line, after Compose progress,
    // so a match on the start of the text would miss it.
    const auto cause = engine_failure_cause(c.said);
    EXPECT_EQ(cause.has_value(), c.explained) << c.said;
    // Keeps a failed row from dereferencing an empty optional.
    if (cause) {
      EXPECT_EQ(*cause, kNoAddressPoolLeft);
    }
  }
}

TEST(EngineFailureCause, SaysWhatExhaustedPoolsMeanAndWhatHelps) {
  const std::string text(kNoAddressPoolLeft);
  for (const char* part : {"each hub takes two", "about 30", "`docker network prune`", "`default-address-pools`",
                           "/etc/docker/daemon.json"}) {
    // Fragments are compared rather than the full text, so the wording around them can change.
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace zimbrel::core
