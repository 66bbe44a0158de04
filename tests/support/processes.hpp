#pragma once

// What /proc says of a process, read so that a process ending meanwhile reads as gone, never as an
// exception from the stream.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace zimbrel::testing {

// The whole file, or what was read of it before an error; empty when it cannot be opened.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Whether the process still runs: one that has ended, or waits for its reaper as a zombie, does not.
inline bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace zimbrel::testing
