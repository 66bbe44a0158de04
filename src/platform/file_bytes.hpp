#pragma once

// A whole file's bytes in one buffer sized from the file's own length, read with as few calls as
// the file allows. The bytes are a copy: a file changed or cut short afterwards leaves them whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zimbrel::platform {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view text() const noexcept { return {data_, size_}; }

 private:
  friend std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                   std::size_t limit);

  // Room for at least `capacity` bytes, keeping those read so far.
  std::error_code reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the length of the mapping at data_
};

// The file's bytes, with the errors read_file gives: the open's, "is a directory", a read's. A file
// of more than `limit` bytes is refused with "file too large" before more than that is read.
std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                          std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace zimbrel::platform
