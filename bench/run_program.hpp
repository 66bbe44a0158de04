#pragma once
// Whole-process timing: starts a program with its output thrown away and waits for it, once per
// benchmark iteration; the counter "faults" is the child's minor page faults (ru_minflt) per run.
// Register such benchmarks with UseRealTime(): the parent spends almost no processor time, so
// counting it would make the library run thousands of children.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zimbrel::bench {

inline void run_program(benchmark::State& state, std::vector<std::string> args, const char* program) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double faults = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("the program could not be started");
      break;
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    faults += static_cast<double>(usage.ru_minflt);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not end with 0");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}

}  // namespace zimbrel::bench
