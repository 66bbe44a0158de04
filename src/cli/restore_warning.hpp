#pragma once

#include <filesystem>

namespace zimbrel::cli {

// Warns, when a restore of the hub in `folder` was cut short or left a part of the data not whole,
// what it left and how to finish it or go back; answers whether it did. With `kept_copies`, also
// names the copies a restore that ended kept, while the engine has them. A copy without its id
// files is told that the record it brought is the hub's it was copied from.
bool warn_if_restore_cut_short(const std::filesystem::path& folder, bool kept_copies = false);

}  // namespace zimbrel::cli
