#pragma once

// In the test build, ZIMBREL_TEST_KILL_AT=<step> kills the process (SIGKILL) right after the named
// step, as a kill at that instant would; in every other build this does nothing.

#include <string_view>

namespace zimbrel::core {

void kill_point(std::string_view step);

}  // namespace zimbrel::core
