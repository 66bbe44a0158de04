#pragma once

// What a copied folder brought of its original that a hub of its own must not use: the record of
// the original's restore (it names the original's volumes: its safety copies, its unfinished ones),
// the original's login with its coordination server (the credentials, a login a deregistration
// rescued, and the health reporter that reports with it) and the key it joins the mesh with. They
// are set aside owner-only in .zimbrel/copied/, never removed, and nothing of the original is
// touched. A login the copy is given afterwards is its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/state/hub_record.hpp"

namespace zimbrel::core {

// ".zimbrel/copied", relative to the deployment folder.
std::filesystem::path copied_leftovers_folder(const std::filesystem::path& folder);

// Sets the original's restore record, login and mesh.env aside in a folder that becomes a hub of its
// own, and takes the health reporter out of its profile and compose file and the mesh key out of
// its profile. Answers what to tell the user, once
// (nothing when the copy brought none of it), or why something could not be set aside. Run again
// after a stop half-way, it finishes what is left.
std::expected<std::vector<std::string>, std::string> drop_copied_leftovers(const std::filesystem::path& folder,
                                                                           const HubRecord& original);

// Whether the folder's credentials are a login of the hub it was copied from: a login set aside in
// .zimbrel/copied/ has the same bytes, or names the same registration (the same server, and the
// same hub as `self` names it; without a hub there, the same identifier). A login written after the
// folder became a hub of its own names another, and is its own; none, or one that does not read,
// is no other hub's.
bool holds_copied_login(const std::filesystem::path& folder);

// The hub a folder without either id file was copied from: its compose file carries the mark of one
// hub, which a registered folder other than this one holds as its own. That folder, as its row
// names it; nothing otherwise (the folder may then be that hub, its id files deleted).
std::optional<std::string> unmarked_copy_of(const std::filesystem::path& folder);

}  // namespace zimbrel::core
