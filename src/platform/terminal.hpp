#pragma once

namespace zimbrel::platform {

// Whether a standard stream is a terminal. Tested anew at each call, so that a stream redirected
// while the program runs is seen as it is now.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace zimbrel::platform
