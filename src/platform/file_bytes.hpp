#pragma once

// A whole file's bytes in one buffer sized from the file's own length, read with as few calls as
// the file allows. The bytes are a copy: a file changed or cut short afterwards leaves them whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/descriptor.hpp"

namespace zimbrel::platform {

// Failures of stored files that the system has no error number for.
enum class StoredFileErrc {
  not_regular = 1,  // "not a regular file": a FIFO, a device, a socket
  not_utf8,         // "not UTF-8 text"; equivalent to std::errc::illegal_byte_sequence
  linked,           // "a symbolic link, which is not followed here"
};
const std::error_category& stored_file_category() noexcept;
std::error_code make_error_code(StoredFileErrc value) noexcept;

}  // namespace zimbrel::platform

template <>
struct std::is_error_code_enum<zimbrel::platform::StoredFileErrc> : std::true_type {};

namespace zimbrel::platform {

// A stored file open for reading, and its length as the file system gave it.
struct StoredFile {
  OwnedFd fd;
  std::size_t size = 0;
};

// Opens a stored file for reading without waiting (a FIFO has no writer to wait for, a device is
// not read) and checks the open file: "is a directory" for a folder, "not a regular file" for
// anything else that is not a regular file. Links are followed.
std::expected<StoredFile, std::error_code> open_stored_file(const std::filesystem::path& path);

// Hands the open file's bytes, from where it stands to its end, to `take` piece by piece, without
// holding more than one piece; stops early when `take` answers false. Answers the read's error.
std::expected<void, std::error_code> read_file_pieces(const StoredFile& file,
                                                      const std::function<bool(std::string_view)>& take);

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

// The file's bytes, with the errors of open_stored_file and a read's. A file of more than `limit`
// bytes is refused with "file too large" before more than that is read.
std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                          std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace zimbrel::platform
