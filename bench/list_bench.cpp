// Whole-process timing of `zimbrel list` over a registry of 1,000 deployments, and inside one
// process the reading of that registry whole and record by record.
#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state/registry.hpp"
#include "records/registry_file.hpp"


namespace {

namespace fs = std::filesystem;

// A data folder holding a registry of `count` deployments, set as ZIMBREL_DATA_DIR for the children.
class FilledRegistry {
 public:
  explicit FilledRegistry(int count) {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-list-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    zimbrel::core::RegistryFile registry = zimbrel::core::new_registry();
    for (int i = 0; i < count; ++i) {
      const std::string name = "deployment-" + std::to_string(i);
      zimbrel::core::register_deployment(registry,
                                         i % 3 ? zimbrel::core::DeploymentKind::Hub
                                               : zimbrel::core::DeploymentKind::PluginEngine,
                                         name, "/srv/zimbrel/" + name, "https://coord.example.org",
                                         i % 2 ? std::optional<std::string>(name + "-id") : std::nullopt,
                                         "2026-01-02T03:04:05Z");
    }
    ::setenv("ZIMBREL_DATA_DIR", root_.c_str(), 1);
    if (!zimbrel::core::save_registry(registry)) throw std::runtime_error("the registry could not be written");
  }
  ~FilledRegistry() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

// The one registry of the benchmarks, made on first use.
void fill_registry() { static FilledRegistry registry(1000); }

void run_program(benchmark::State& state, std::vector<std::string> args) {
  fill_registry();
  zimbrel::bench::run_program(state, std::move(args), ZIMBREL_BINARY);
}

void BM_ListJson1000(benchmark::State& state) { run_program(state, {"list", "--json"}); }
void BM_ListText1000(benchmark::State& state) { run_program(state, {"list"}); }

// load_registry: every record kept.
void BM_LoadRegistry1000(benchmark::State& state) {
  fill_registry();
  for (auto _ : state) benchmark::DoNotOptimize(zimbrel::core::load_registry().value().registry.deployments.size());
}

// What `list --json` does: the file checked once, then each record written as it is read.
void BM_WriteListRecordByRecord1000(benchmark::State& state) {
  fill_registry();
  std::string out;
  for (auto _ : state) {
    const auto records = zimbrel::core::open_registry_records().value();
    out.clear();
    zimbrel::records::DeploymentListText list(out);
    auto add = [&](zimbrel::records::DeploymentRecord& record) { list.add(record); };
    records.for_each(zimbrel::records::DeploymentTaker(add));
    list.finish();
    benchmark::DoNotOptimize(out.size());
  }
}

}  // namespace

BENCHMARK(BM_ListJson1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListText1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadRegistry1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteListRecordByRecord1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
