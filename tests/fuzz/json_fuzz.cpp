// Arbitrary bytes into the JSON reader: it must answer a value or an error, never crash, and
// what it reads must read back the same after writing; the registry's own writer gives the library's
// value, and the library's bytes wherever the library writes no C1 control or line or paragraph
// separator raw (the registry's writer escapes them).
// fuzz-sources: src/records/json_reader.cpp src/records/json_record.cpp src/records/registry_file.cpp src/records/json_text.cpp

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/json_reader.hpp"
#include "records/registry_file.hpp"
#include "support/registry_json.hpp"

namespace {

using zimbrel::records::ReadingError;

std::string written(const auto& document) {
  return document.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
}

// Whether a text holds U+0080 to U+009F, U+2028 or U+2029 unescaped.
bool holds_raw_separator(std::string_view text) {
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return true;
    if (at + 2 < text.size() && byte(at) == 0xE2 && byte(at + 1) == 0x80 &&
        (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
      return true;
    }
  }
  return false;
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
  if (!holds_raw_separator(library_text) && text_again != library_text) std::abort();
  if (nlohmann::ordered_json::parse(text_again) != library_json) std::abort();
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
