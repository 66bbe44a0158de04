// Whole-process timings of the answers that must come at once, and the parse inside one process.
#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args/parser.hpp"
#include "cli/args/tree.hpp"


namespace {

void run_program(benchmark::State& state, std::vector<std::string> args, const char* program = ZIMBREL_BINARY) {
  zimbrel::bench::run_program(state, std::move(args), program);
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
