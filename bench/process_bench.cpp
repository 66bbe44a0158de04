// Timings of starting a child process through the runners: the cost every engine command pays.
#include <benchmark/benchmark.h>

#include "platform/process.hpp"

namespace {

using zimbrel::platform::Command;

void quiet_child(benchmark::State& state) {
  for (auto _ : state) {
    // Two failures are told apart from success here: no status at all, and a status that is not a
    // success.
    auto status = zimbrel::platform::run_quiet(Command("/bin/true"));
    if (!status || !status->success()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(quiet_child)->Unit(benchmark::kMicrosecond)->UseRealTime();

void captured_child(benchmark::State& state) {
  for (auto _ : state) {
    // echo ends its output with a newline, so the comparison holds only when the text arrived
    // whole, newline included.
    auto output = zimbrel::platform::run_captured(Command("/bin/echo", {"hello"}), {std::chrono::seconds(10), {}});
    if (!output || output->out != "hello\n") state.SkipWithError("/bin/echo failed");
  }
}
BENCHMARK(captured_child)->Unit(benchmark::kMicrosecond)->UseRealTime();

void streamed_child_by_name(benchmark::State& state) {
  for (auto _ : state) {
    // The counter starts again in each iteration. seq prints 1 to 1000, one number a line, so any
    // other total means that lines were lost or split.
    std::size_t lines = 0;
    auto status = zimbrel::platform::run_streamed(Command("seq", {"1000"}),
                                                  [&](auto, std::string_view) { ++lines; });
    if (!status || lines != 1000) state.SkipWithError("seq failed");
  }
}
BENCHMARK(streamed_child_by_name)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
