// Arbitrary bytes as the files an issue report scans for secrets and as the text it masks: the
// scan and the masking never crash, however deep the nesting; every gathered value is long enough
// to mask, masking keeps valid UTF-8 valid, and a text with nothing masked comes back unchanged.
// fuzz-sources: src/records/*.cpp src/platform/debug_text.cpp src/platform/process_text.cpp src/platform/unicode_space.cpp src/platform/files.cpp src/platform/file_bytes.cpp src/platform/text_file.cpp src/core/report/report_mask.cpp
// fuzz-packages: yaml-0.1 fmt

#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/report/report_mask.hpp"
#include "platform/process_text.hpp"

namespace {

namespace fs = std::filesystem;

// The files the scan reads, filled in turn by the input's parts (split at NUL bytes).
constexpr std::array<const char*, 7> kScanned = {"hub_credentials.json", "reporter.json",  "secrets/access.json",
                                                 "configs/ostel.yaml",   "hub_config.yaml", "mesh.env",
                                                 "docker-compose.yaml"};

// The folder the files are written to, removed when the fuzzer ends.
struct ScanFolder {
  fs::path path;
  ScanFolder() {
    // Memory-backed when the machine has it: each run writes every file again.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zimbrel-report-scan-fuzz-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::create_directories(path / "configs");
    fs::create_directories(path / "secrets");
  }
  ~ScanFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const ScanFolder made;
  return made.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zimbrel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::array<std::string, kScanned.size()> parts;
  std::size_t part = 0;
  for (char c : input) {
    if (c == '\0') {
      part = (part + 1) % parts.size();
    } else {
      parts[part] += c;
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::ofstream(folder() / kScanned[i], std::ios::binary | std::ios::trunc) << parts[i];
  }

  const std::vector<core::RedactionValue> values = core::gather_redaction_values(folder());
  for (const auto& value : values) {
    if (value.value.size() < 4) std::abort();  // shorter values would mask inside words
  }

  for (const std::string& text : parts) {
    const core::RedactedText masked = core::redact_text(text, values);
    if (masked.replaced == 0 && masked.text != text) std::abort();
    if (platform::utf8_lossy(text) == text && platform::utf8_lossy(masked.text) != masked.text) std::abort();
  }
  return 0;
}
