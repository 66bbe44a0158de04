#include "core/restore/dump_replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

TEST(PsqlErrorReader, CountsTheErrorsThatAreNotExpectedOverALiveCluster) {
  struct Case {
    const char* line;
    bool sent;
    std::uint32_t counted;
  };
  const Case cases[] = {
      {R"(ERROR:  role "hub" already exists)", true, 0},
      {"ERROR:  current user cannot be dropped", true, 0},
      {R"(ERROR:  cannot drop role "hub" because some objects depend on it)", true, 0},
      {R"(psql:<stdin>:40: ERROR:  database "pimsel" already exists)", true, 0},
      {R"(psql:<stdin>:41: ERROR:  relation "public.items" already exists)", true, 0},
      {R"(psql:<stdin>:52: ERROR:  relation "x" does not exist)", true, 1},
      {R"(ERROR:  role "hub" Already Exists)", true, 1},
      {"NOTICE:  something already exists, skipping", true, 0},
      {"", false, 0},
      {"   \t", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto collect = [&](RestoreEvent event) {
      if (auto* line = std::get_if<restore_event::Line>(&event)) sent.push_back(line->text);
    };
    PsqlErrorReader reader{collect};
    reader(c.line);
    EXPECT_EQ(reader.count, c.counted) << c.line;
    EXPECT_EQ(sent, c.sent ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.line;
  }
}

}  // namespace
}  // namespace zimbrel::core
