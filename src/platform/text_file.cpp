/*
 * Reads a whole file under a size limit and hands it on only when its bytes are well-formed UTF-8.
 * read_text_file_bytes does the reading and the check, and read_text_file copies its result into a
 * string. A failure of either step travels as a TextFileError that carries the path and the limit,
 * from which message() builds its text.
 */
#include "platform/text_file.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/process_text.hpp"
#include "platform/utf8_lead.hpp"

namespace zimbrel::platform {

bool is_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      // A set top bit in one of the eight bytes means non-ASCII, whatever the machine's byte
      // order. One character is then decoded below before eight bytes are tried again.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const auto [length, low, high] = utf8_lead(c);
    if (length == 0) return false;
    // Checked before p[1] is read, so that a sequence cut off by the end, such as a final E2 82,
    // is refused without reading past it.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

std::string byte_size_text(std::size_t bytes) {
  // The first test keeps 0 as "0 bytes", since 0 % kMiB is 0 as well.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string TextFileError::message() const {
  const std::string shown = utf8_lossy(path.native());
  if (not_utf8()) return fmt::format("{} is not UTF-8 text", shown);
  if (too_large())
    return fmt::format("{} is larger than {}, more than such a file ever holds", shown, byte_size_text(limit));
  return fmt::format("{}: {}", shown, error.message());
}

std::expected<FileBytes, TextFileError> read_text_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return std::unexpected(TextFileError{path, bytes.error(), limit});
  if (!is_utf8(bytes->text()))
    return std::unexpected(TextFileError{path, std::make_error_code(std::errc::illegal_byte_sequence), limit});
  return std::move(*bytes);
}

std::expected<std::string, TextFileError> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_text_file_bytes(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->text());
}

}  // namespace zimbrel::platform
