#pragma once

// A whole file's bytes in one buffer sized from the file's own length, read with as few calls as
// the file allows. The bytes are a copy: a file changed or cut short afterwards leaves them whole.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zimbrel::platform {

class FileBytes {
 public:
  std::string_view text() const noexcept { return read_; }

 private:
  friend std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path);

  std::string read_;
};

// The file's bytes, with the errors read_file gives: the open's, "is a directory", a read's.
std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace zimbrel::platform
