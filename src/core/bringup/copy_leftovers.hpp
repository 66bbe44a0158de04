#pragma once

// What a copied folder brought of its original that a hub of its own must not use: the record of
// the original's restore (it names the original's volumes: its safety copies, its unfinished ones)
// and the original's login with its coordination server (the credentials, a login a deregistration
// rescued, and the health reporter that reports with it). They are set aside owner-only in
// .zimbrel/copied/, never removed, and nothing of the original is touched.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state/hub_record.hpp"

namespace zimbrel::core {

// ".zimbrel/copied", relative to the deployment folder.
std::filesystem::path copied_leftovers_folder(const std::filesystem::path& folder);

// Sets the original's restore record and login aside in a folder that becomes a hub of its own, and
// takes the health reporter out of its profile and compose file. Answers what to tell the user, once
// (nothing when the copy brought none of it), or why something could not be set aside. Run again
// after a stop half-way, it finishes what is left.
std::expected<std::vector<std::string>, std::string> drop_copied_leftovers(const std::filesystem::path& folder,
                                                                           const HubRecord& original);

}  // namespace zimbrel::core
