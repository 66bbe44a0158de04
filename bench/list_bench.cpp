// Whole-process timing of `zimbrel list` over a registry of 1,000 deployments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/registry.hpp"

extern char** environ;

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
  args.insert(args.begin(), ZIMBREL_BINARY);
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

void BM_ListJson1000(benchmark::State& state) { run_program(state, {"list", "--json"}); }
void BM_ListText1000(benchmark::State& state) { run_program(state, {"list"}); }

}  // namespace

BENCHMARK(BM_ListJson1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
