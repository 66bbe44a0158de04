// Whole-process timings of the answers that must come at once, and the parse inside one process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args/parser.hpp"
#include "cli/args/tree.hpp"

extern char** environ;

namespace {

// Starts the program with its output thrown away and waits for it.
void run_program(benchmark::State& state, std::vector<std::string> args, const char* program = ZIMBREL_BINARY) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("the program could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not end with 0");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The cost of starting any process here, to read the others against.
void BM_ProcessTrue(benchmark::State& state) { run_program(state, {}, "/bin/true"); }
void BM_ProcessVersion(benchmark::State& state) { run_program(state, {"--version"}); }
void BM_ProcessHelp(benchmark::State& state) { run_program(state, {"--help"}); }
void BM_ProcessCommandHelp(benchmark::State& state) { run_program(state, {"hub", "create", "--help"}); }

void BM_BuildDefinition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zimbrel::cli::build_cli_command());
}

void BM_BuildAndParse(benchmark::State& state) {
  const std::vector<std::string> args{"hub", "create", "./lab", "--services", "pimsel,wendle", "--reach", "public"};
  for (auto _ : state) {
    auto top = zimbrel::cli::build_cli_command();
    benchmark::DoNotOptimize(zimbrel::cli::parse_arguments(top, args));
  }
}

}  // namespace

BENCHMARK(BM_ProcessTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessHelp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCommandHelp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildDefinition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndParse)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
