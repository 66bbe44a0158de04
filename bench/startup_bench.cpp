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

// The program defaults to the zimbrel binary; the two comparison benchmarks pass their own path
// instead.
void run_program(benchmark::State& state, std::vector<std::string> args, const char* program = ZIMBREL_BINARY) {
  zimbrel::bench::run_program(state, std::move(args), program);
}

// The first `name` on PATH, or nothing.
std::string on_path(const std::string& name) {
  // getenv answers null when PATH is unset, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    // For "/usr/bin:/bin" the first pass tries /usr/bin and leaves "/bin"; the second finds no
    // colon, tries /bin and leaves nothing, which ends the loop.
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The cost of starting any process here, to read the others against.
void BM_ProcessTrue(benchmark::State& state) { run_program(state, {}, "/bin/true"); }
// The engine's own client, which start-up is measured beside.
void BM_ProcessDockerVersion(benchmark::State& state) {
  // The search runs once, and the static string keeps the pointer from c_str() valid for as long
  // as the children are started.
  static const std::string docker = on_path("docker");
  if (docker.empty()) {
    state.SkipWithError("no docker on PATH");
    // After SkipWithError the library does not enter the loop body, so this passes straight
    // through.
    for (auto _ : state) {
    }
    return;
  }
  run_program(state, {"--version"}, docker.c_str());
}
void BM_ProcessVersion(benchmark::State& state) { run_program(state, {"--version"}); }
void BM_ProcessHelp(benchmark::State& state) { run_program(state, {"--help"}); }
void BM_ProcessCommandHelp(benchmark::State& state) { run_program(state, {"hub", "create", "--help"}); }

void BM_BuildDefinition(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping a tree that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(zimbrel::cli::build_cli_command());
}

// The tree is built anew inside the loop, so this figure includes the cost BM_BuildDefinition
// measures; the difference between the two is roughly the parse.
void BM_BuildAndParse(benchmark::State& state) {
  const std::vector<std::string> args{"hub", "create", "./lab", "--services", "pimsel,wendle", "--reach", "public"};
  for (auto _ : state) {
    auto top = zimbrel::cli::build_cli_command();
    benchmark::DoNotOptimize(zimbrel::cli::parse_arguments(top, args));
  }
}

}  // namespace

BENCHMARK(BM_ProcessTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessDockerVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessCommandHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
// These two work inside this process, so the default processor time is the right measure and
// UseRealTime is left out.
BENCHMARK(BM_BuildDefinition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndParse)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
