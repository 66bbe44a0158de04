// Whole-process timing of `zimbrel hub regenerate --yes` on a hub running all twelve catalogue
// services, once its files are current (the steady state: no image has to render again). Needs the
// engine and the stand-in images (scripts/images).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;

// A hub folder from the fixture profile, brought to its steady state by two runs.
class ServiceHub {
 public:
  ServiceHub() {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-regenerate-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
    folder_ = root_ / "hub";
    fs::create_directories(folder_);
    fs::copy_file(ZIMBREL_BENCH_PROFILE, folder_ / "hub_config.yaml");
    for (int i = 0; i < 2; ++i) {
      const std::string command = std::string(ZIMBREL_BINARY) + " hub regenerate --yes '" + folder_.string() +
                                  "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("the hub could not be regenerated");
    }
  }
  ~ServiceHub() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string folder() const { return folder_.string(); }

 private:
  fs::path root_;
  fs::path folder_;
};

void BM_RegenerateTwelveServices(benchmark::State& state) {
  static ServiceHub hub;
  zimbrel::bench::run_program(state, {"hub", "regenerate", "--yes", hub.folder()}, ZIMBREL_BINARY);
}

}  // namespace

BENCHMARK(BM_RegenerateTwelveServices)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
