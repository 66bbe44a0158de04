#pragma once

// A watcher that stops the children this process leaves when it ends without stopping them (killed
// by SIGKILL, crashed). It is forked at the first child's start, in a session of its own, and holds
// nothing of this process but one end of a socket: when that end closes, it sends SIGTERM to every
// child still listed (its process group when it leads one), and SIGKILL to what remains after a
// grace. A process that ends normally has reaped its children, and the watcher ends with it.

#include <sys/types.h>

namespace zimbrel::platform {

// How long the watcher waits after SIGTERM before it sends SIGKILL.
inline constexpr int kChildGuardGraceMilliseconds = 2000;

// Called with the child table's lock held, so that the notes arrive in order. Neither fails: without
// a watcher (the fork failed), children are stopped as before, by the signal watcher alone.
void guard_child_started(pid_t pid, bool own_group) noexcept;
void guard_child_ended(pid_t pid) noexcept;

}  // namespace zimbrel::platform
