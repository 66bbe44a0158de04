#include "cli/restore_warning.hpp"

#include "cli/ui.hpp"
#include "core/restore/restore_record.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

bool warn_if_restore_cut_short(const std::filesystem::path& folder) {
  const auto record = core::restore_under_way(folder);
  if (!record) return false;
  print_line();
  print_warn_line(platform::printable_text(core::restore_cut_short_text(*record)));
  return true;
}

}  // namespace zimbrel::cli
