#pragma once

#include <filesystem>

namespace zimbrel::cli {

// Warns, when a restore of the hub in `folder` was cut short, what it left and how to finish it or
// go back; answers whether it did.
bool warn_if_restore_cut_short(const std::filesystem::path& folder);

}  // namespace zimbrel::cli
