/*
 * Makes, stores and reads the random id that marks a folder as a hub. new_hub_id and is_hub_id
 * agree on one format, and both readers accept a file only when it passes is_hub_id. The lenient
 * reader answers nothing for whatever is not an id, while the strict one separates a missing file
 * from a bad one. ensure_hub_mark needs that difference, since it may write a new id only where no
 * file is.
 */
#include "core/state/hub_mark.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/state/file_access.hpp"
#include "platform/text_file.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Each byte is written as two hex digits, so the id has 32 characters.
constexpr std::size_t kIdBytes = 16;
// The id and a line end, with room to spare; anything larger is not a mark of ours.
constexpr std::size_t kMarkFileLimit = 256;

// Takes off one '\n' at most. An id followed by "\r\n" or by two line ends therefore stays too
// long and fails is_hub_id.
std::string_view without_line_end(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string new_hub_id(platform::RandomSource& random) {
  std::array<std::uint8_t, kIdBytes> bytes{};
  random.fill(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kIdBytes * 2);
  // The high four bits come first: the byte 0xA7 becomes "a7".
  for (auto b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

bool is_hub_id(std::string_view text) noexcept {
  if (text.size() != kIdBytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_hub_mark(const fs::path& folder) {
  const fs::path file = folder / kHubMarkFile;
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused even when it leads to a good file.
  // A failed status is not a regular file either, which is why `ec` needs no check of its own.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  auto text = platform::read_text_file(file, kMarkFileLimit);
  if (!text) return std::nullopt;
  const std::string_view id = without_line_end(*text);
  if (!is_hub_id(id)) return std::nullopt;
  return std::string(id);
}

std::expected<std::optional<std::string>, std::string> read_hub_mark_strict(const fs::path& folder) {
  const fs::path file = folder / kHubMarkFile;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  // This comes before the check of `ec`, because a missing file can set the error code as well,
  // and here it is an ordinary answer.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  const std::string shown = file.string();
  if (ec) return std::unexpected(fmt::format("{}: {}", shown, ec.message()));
  if (fs::is_symlink(status)) return std::unexpected(fmt::format("{} is a link, not this hub's id", shown));
  if (!fs::is_regular_file(status)) return std::unexpected(fmt::format("{} is not a file, so it holds no hub id", shown));
  auto text = platform::read_text_file(file, kMarkFileLimit);
  if (!text) return std::unexpected(text.error().message());
  if (!is_hub_id(without_line_end(*text)))
    return std::unexpected(fmt::format("{} does not hold a hub id as zimbrel writes them", shown));
  return std::optional<std::string>(std::string(without_line_end(*text)));
}

std::expected<std::string, std::error_code> ensure_hub_mark(const fs::path& folder, platform::RandomSource& random) {
  auto recorded = read_hub_mark_strict(folder);
  // The strict reader's explanation is dropped here; a caller that wants to show it calls
  // read_hub_mark_strict itself.
  if (!recorded) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (*recorded) return **recorded;
  std::string id = new_hub_id(random);
  // The id is answered only once it is on disk, so nothing gets labelled with an id that the
  // folder does not hold.
  if (auto written = write_deployment_file(folder, kHubMarkFile, id + "\n"); !written)
    return std::unexpected(written.error());
  return id;
}

bool holds_own_hub_files(const fs::path& folder) {
  const auto regular = [&](std::string_view name) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / name, ec));
  };
  // The profile or the lock alone is not enough, but a valid mark is.
  return (regular("hub_config.yaml") && regular("hub_lock.json")) || read_hub_mark(folder).has_value();
}

std::string hub_mark_label(std::string_view id) { return std::string(kHubMarkLabel) + "=" + std::string(id); }

}  // namespace zimbrel::core
