// Arbitrary bytes into the backup manifest reader: a manifest or an error with its place, never a
// crash, and the same answer when read again.
// fuzz-sources: src/records/json_reader.cpp src/records/json_record.cpp src/records/backup_manifest.cpp src/records/service_name.cpp
// fuzz-packages: fmt

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/backup_manifest.hpp"
#include "records/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zimbrel::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  BackupManifest first;
  ReadingError error;
  const bool read = read_json_document(text, first, error, read_backup_manifest_json);
  if (!read && (error.line == 0 || error.message.empty())) std::abort();
  BackupManifest second;
  ReadingError again;
  if (read_json_document(text, second, again, read_backup_manifest_json) != read) std::abort();
  if (read ? !(first == second) : !(again == error)) std::abort();
  return 0;
}
