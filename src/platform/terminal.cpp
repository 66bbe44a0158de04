/*
 * Asks isatty about each standard descriptor; a closed one, a file or a pipe answers false.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace zimbrel::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace zimbrel::platform
