/*
 * Warns about what an earlier restore left in a hub folder, going by its restore record, and tells
 * the caller whether that restore was cut short. A record that belongs to the hub this folder was
 * copied from gets its own warning and counts as no unfinished restore here.
 */
#include "cli/restore_warning.hpp"

#include <fmt/format.h>

#include "cli/ui.hpp"
#include "core/bringup/copy_leftovers.hpp"
#include "core/restore/restore_record.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

bool warn_if_restore_cut_short(const std::filesystem::path& folder, bool kept_copies) {
  auto record = core::restore_under_way(folder);
  if (!record) return false;
  const bool unfinished = core::restore_left_unfinished(*record);
  // A finished restore matters only to a caller that asked about kept copies.
  if (!unfinished && !kept_copies) return false;
  // A copy without its id files brought the record of its original's restore, which is not its own.
  if (auto original = core::unmarked_copy_of(folder)) {
    print_line();
    print_warn_line(platform::printable_text(fmt::format(
        "This folder is a copy of the hub in {}: it has neither its id file nor its record, and its compose file "
        "carries that hub's mark. The record of a restore in it is that hub's and names that hub's volumes, not "
        "this folder's: none of them is used or removed here. `zimbrel hub regenerate` makes this folder a hub of "
        "its own and sets the record aside.",
        *original)));
    return false;
  }
  // Copies removed since are not named.
  if (record->readable) *record = core::with_standing_copies(folder, std::move(*record));
  if (unfinished) {
    print_line();
    print_warn_line(platform::printable_text(core::restore_cut_short_text(*record)));
    return true;
  }
  // Kept copies alone are worth a warning, but the result stays false: true is kept for an
  // unfinished restore.
  if (auto text = core::kept_copies_text(*record)) {
    print_line();
    print_warn_line(platform::printable_text(*text));
  }
  return false;
}

}  // namespace zimbrel::cli
