#pragma once

// Stored text files read whole: each kind of file has a size bound that fits its documents, and its
// bytes must be UTF-8. A file that breaks either is refused as it stands, so that no reader takes in
// a replacement character and writes it back in place of the bytes the file held.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_bytes.hpp"

namespace zimbrel::platform {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// "16 MiB" for whole mebibytes, else the count of bytes ("1000 bytes").
std::string byte_size_text(std::size_t bytes);

struct TextFileError {
  std::filesystem::path path;
  // The operating system's error; "illegal byte sequence" for bytes that are not UTF-8 and "file
  // too large" for a file past `limit`.
  std::error_code error;
  std::size_t limit = 0;

  bool missing() const { return error == std::errc::no_such_file_or_directory; }
  bool not_utf8() const { return error == std::errc::illegal_byte_sequence; }
  bool too_large() const { return error == std::errc::file_too_large; }
  bool not_regular() const { return error == StoredFileErrc::not_regular; }

  // "{path} is not UTF-8 text", "{path} is larger than {limit}, more than such a file ever holds",
  // or "{path}: {the system's text}".
  std::string message() const;
};

// The whole file as text, at most `limit` bytes and UTF-8.
std::expected<std::string, TextFileError> read_text_file(const std::filesystem::path& path, std::size_t limit);
std::expected<FileBytes, TextFileError> read_text_file_bytes(const std::filesystem::path& path, std::size_t limit);

}  // namespace zimbrel::platform
