#pragma once

#include "platform/cancel.hpp"

namespace zimbrel::cli {

using platform::CancelToken;

// Starts the Ctrl-C watcher of a command: a detached thread that cancels `token` on the first
// Ctrl-C and then ends. From then on Ctrl-C has its default effect again, so a second one ends the
// process. The watcher prints nothing; if Ctrl-C cannot be watched, the token stays uncancelled.
void watch_ctrl_c(CancelToken token);

}  // namespace zimbrel::cli
