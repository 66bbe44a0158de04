#pragma once

// Work that a terminating signal must not cut off, such as stopping a server this process started.
// stop_children (process.hpp) runs every registered cleanup once the children are stopped, beside
// the removals of the named containers, each on a thread of its own whose children may start
// though no other child may; it answers when every cleanup has ended. A cleanup keeps to bounds of
// its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zimbrel::platform {

class CleanupOnSignal {
 public:
  // Answers what it could not put right, for the process's last words, or nothing.
  using Cleanup = std::function<std::string()>;
  explicit CleanupOnSignal(Cleanup cleanup);
  ~CleanupOnSignal();
  CleanupOnSignal(const CleanupOnSignal&) = delete;
  CleanupOnSignal& operator=(const CleanupOnSignal&) = delete;

  // Whether a signal has taken the cleanup over: its holder leaves the work to it.
  bool taken() const;

 private:
  std::uint64_t id_ = 0;
};

// What the cleanups of the stop_children that ran could not put right, in the order they were
// registered; nothing before it has run.
std::vector<std::string> signal_cleanup_notes();

}  // namespace zimbrel::platform
