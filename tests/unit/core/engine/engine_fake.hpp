#pragma once

// A scenario for the stand-in engine program (tests/data/fake_engine/docker): a temporary folder
// with its answers and the log of its calls, remembered as this process's engine.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::testing {

struct EngineCall {
  std::string cwd;  // physical working folder
  std::string pwd;  // PWD as the child saw it
  std::vector<std::string> args;
};

class FakeEngine {
 public:
  FakeEngine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zimbrel-fake-engine-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("FAKE_ENGINE_DIR", dir_.c_str(), 1);
    core::remember_engine(core::EngineChoice{program(), core::EngineKind::docker});
  }
  ~FakeEngine() {
    core::forget_engine();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  static std::string program() { return std::string(ZIMBREL_TEST_DATA) + "/fake_engine/docker"; }
  const std::filesystem::path& dir() const { return dir_; }

  // The answer to calls of that key: standard output, standard error and exit code.
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) const {
    write(key + ".out", out);
    write(key + ".err", err);
    write(key + ".code", std::to_string(code));
  }
  // A shell fragment run in place of a fixed answer.
  void script(const std::string& key, const std::string& body) const { write(key + ".sh", body); }

  std::vector<EngineCall> calls() const {
    std::vector<EngineCall> calls;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      EngineCall call;
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      if (fields.size() < 2) continue;
      call.cwd = fields[0];
      call.pwd = fields[1];
      call.args.assign(fields.begin() + 2, fields.end());
      calls.push_back(std::move(call));
    }
    return calls;
  }

 private:
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

// A temporary folder, removed with everything in it.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zimbrel-scratch-XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

}  // namespace zimbrel::testing
