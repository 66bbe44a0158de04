#pragma once

// A whole file's bytes without a copy: a regular file is mapped read-only, so that its pages are
// the page cache's own; anything else (a pipe, an empty file) is read into memory. The program
// replaces its files by renaming a new one over them, which leaves a mapped file whole; a file
// cut short by another program while it is mapped would end the process.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zimbrel::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const noexcept {
    return mapping_ != nullptr ? std::string_view(static_cast<const char*>(mapping_), size_) : std::string_view(read_);
  }

 private:
  friend std::expected<MappedFile, std::error_code> map_file(const std::filesystem::path& path);
  void release() noexcept;

  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  std::string read_;
};

// The file's bytes, with the errors read_file gives: the open's, "is a directory", a read's.
std::expected<MappedFile, std::error_code> map_file(const std::filesystem::path& path);

}  // namespace zimbrel::platform
