#include "core/restore/restore_record.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Far more than a record of a backup path and a few volume names.
constexpr std::size_t kRestoreRecordLimit = std::size_t{64} << 10;

fs::path record_path(const fs::path& folder) { return folder / kRestoreRecordFile; }

}  // namespace

std::expected<void, std::error_code> record_restore_under_way(const fs::path& folder, const RestoreUnderWay& record) {
  const fs::path path = record_path(folder);
  if (auto made = platform::create_private_folder(path.parent_path()); !made) return made;
  nlohmann::ordered_json document;
  document["backup"] = record.backup;
  document["safety_copies"] = record.safety_copies;
  // Texts that are not UTF-8 are replaced rather than refused: the record is the program's own.
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return platform::write_file_atomic(path, text, platform::FileAccess::OwnerOnly);
}

std::expected<void, std::error_code> clear_restore_record(const fs::path& folder) {
  std::error_code ec;
  fs::remove(record_path(folder), ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<RestoreUnderWay> restore_under_way(const fs::path& folder) {
  const fs::path path = record_path(folder);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  RestoreUnderWay record;
  record.readable = false;
  auto text = platform::read_file(path, kRestoreRecordLimit);
  if (!text) return record;
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) return record;
  const auto backup = document.find("backup");
  const auto copies = document.find("safety_copies");
  if (backup == document.end() || !backup->is_string() || copies == document.end() || !copies->is_array()) return record;
  record.backup = backup->get<std::string>();
  for (const auto& copy : *copies) {
    if (!copy.is_string()) return RestoreUnderWay{{}, {}, false};
    record.safety_copies.push_back(copy.get<std::string>());
  }
  record.readable = true;
  return record;
}

std::string restore_cut_short_text(const RestoreUnderWay& record) {
  if (!record.readable) {
    return fmt::format(
        "A restore of this hub was cut short, and {} that records it cannot be read: its data may be partly replaced. "
        "Run the same `zimbrel restore` again to finish it.",
        kRestoreRecordFile);
  }
  const std::string finish = fmt::format(
      "A restore of this hub from {} was cut short: its data may be partly replaced. Run `zimbrel restore {}` again to "
      "finish it",
      record.backup, record.backup);
  if (record.safety_copies.empty()) return finish + "; no copy of the data it replaced was kept.";
  return fmt::format("{}, or go back to the data it replaced, kept in the volume{} {}.", finish,
                     record.safety_copies.size() == 1 ? "" : "s", fmt::join(record.safety_copies, ", "));
}

}  // namespace zimbrel::core
