// Whole-process timing of `zimbrel list` over a registry of 1,000 deployments.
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

void run_program(benchmark::State& state, std::vector<std::string> args) {
  static FilledRegistry registry(1000);
  zimbrel::bench::run_program(state, std::move(args), ZIMBREL_BINARY);
}

void BM_ListJson1000(benchmark::State& state) { run_program(state, {"list", "--json"}); }
void BM_ListText1000(benchmark::State& state) { run_program(state, {"list"}); }

}  // namespace

BENCHMARK(BM_ListJson1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
