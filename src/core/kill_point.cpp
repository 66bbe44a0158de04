/*
 * Compares the step with an environment variable and raises SIGKILL, which runs no handler,
 * destructor or flush.
 */
#include "core/kill_point.hpp"

#include <csignal>

#include "platform/environment.hpp"

namespace zimbrel::core {

void kill_point(std::string_view step) {
#ifdef ZIMBREL_TEST_HOOKS
  if (const auto at = platform::system_environment().get("ZIMBREL_TEST_KILL_AT"); at && *at == step) ::raise(SIGKILL);
#else
  (void)step;
#endif
}

}  // namespace zimbrel::core
