// Arbitrary bytes into the JSON reader: it must answer a value or an error, never crash, and
// what it reads must read back the same after writing; the registry's own writer gives the library's
// bytes, with the C1 controls and line and paragraph separators escaped.
// fuzz-sources: src/records/json_reader.cpp src/records/json_record.cpp src/records/registry_file.cpp src/records/json_text.cpp

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/json_reader.hpp"
#include "records/json_text.hpp"
#include "records/registry_file.hpp"
#include "support/registry_json.hpp"

namespace {

using zimbrel::records::ReadingError;

std::string written(const auto& document) {
  return document.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
}

void check_value(std::string_view text) {
  nlohmann::json value;
  ReadingError error;
  if (!zimbrel::records::read_json_value_document(text, value, error)) {
    if (error.line == 0 || error.message.empty()) std::abort();
    return;
  }
  nlohmann::json again;
  if (!zimbrel::records::read_json_value_document(written(value), again, error) || again != value) std::abort();
}

void check_registry(std::string_view text) {
  zimbrel::records::RegistryFile file;
  ReadingError error;
  if (!zimbrel::records::read_json_document(text, file, error, zimbrel::records::read_registry_file_json)) {
    if (error.line == 0 || error.message.empty()) std::abort();
    return;
  }
  const auto library_json = zimbrel::testing::registry_file_json(file);
  const std::string library_text = written(library_json) + "\n";
  const std::string text_again = zimbrel::records::registry_file_text(file);
  if (text_again != zimbrel::records::with_unicode_controls_escaped(library_text)) std::abort();
  zimbrel::records::RegistryFile again;
  if (!zimbrel::records::read_json_document(text_again, again, error,
                                            zimbrel::records::read_registry_file_json) ||
      !(again == file)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  check_registry(text);
  return 0;
}
