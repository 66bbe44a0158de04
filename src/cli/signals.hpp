#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/cancel_token.hpp"

namespace zimbrel::cli {

using platform::CancelToken;

// How long the children get to end after the signal before they are killed.
inline constexpr std::chrono::seconds kSignalGrace{3};
// How long the removal of the named containers may take.
inline constexpr std::chrono::seconds kRemovalDeadline{30};

// Starts the process's watcher of SIGINT, SIGTERM and SIGHUP: one detached thread, started once.
// A terminating signal stops what the program started (platform::stop_children), says so on
// standard error, and ends the process with 128 and the signal's number as its exit code. Before it
// is started the signals have their default effect.
void watch_terminating_signals();

// The line a signal ends the process with: "stopped by SIGTERM, with what it had started", or, when
// something it had started could not be put right, that instead, one clause for each.
std::string signal_end_line(int signal, const std::vector<std::string>& left);

// Does not return once a terminating signal is being handled: the watcher ends the process when
// it has stopped the children, and nothing else may end it first.
void hold_while_stopping();

// Makes the first Ctrl-C that comes while a wait of `token` runs (a CancelToken::WaitScope lives)
// cancel the token instead of ending the process, so that the wait ends in order; at any other
// moment, and a second time, Ctrl-C ends the process as SIGTERM does. Starts the watcher when it is
// not running yet; if the signals cannot be watched, the token stays uncancelled.
void watch_ctrl_c(CancelToken token);

// Ends the process as the signal would have ended it: what was started is stopped, the line said.
// For a command that took the signal as a cancellation and has put back what it had changed.
[[noreturn]] void end_as_signalled(int signal);

// For a command whose usual end is a signal, as a container's own process is stopped: the signal
// ends it as above, without the line on standard error.
void end_quietly_on_signal();

}  // namespace zimbrel::cli
