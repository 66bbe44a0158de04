#include "cli/restore_warning.hpp"

#include "cli/ui.hpp"
#include "core/restore/restore_record.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

bool warn_if_restore_cut_short(const std::filesystem::path& folder, bool kept_copies) {
  auto record = core::restore_under_way(folder);
  if (!record) return false;
  const bool unfinished = core::restore_left_unfinished(*record);
  if (!unfinished && !kept_copies) return false;
  // Copies removed since are not named.
  if (record->readable) *record = core::with_standing_copies(folder, std::move(*record));
  if (unfinished) {
    print_line();
    print_warn_line(platform::printable_text(core::restore_cut_short_text(*record)));
    return true;
  }
  if (auto text = core::kept_copies_text(*record)) {
    print_line();
    print_warn_line(platform::printable_text(*text));
  }
  return false;
}

}  // namespace zimbrel::cli
