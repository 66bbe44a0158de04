#pragma once

// The checkout command's pieces: the checkouts of one service, the refusal of a branch text that
// names a folder, and the state line of a listed checkout.

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/git.hpp"

namespace zimbrel::cli {

// The checkouts whose service is exactly `name`, in order.
std::vector<core::CheckoutStatus> entries_named(const std::vector<core::CheckoutStatus>& checkouts,
                                                std::string_view name);
// "." and "..", and a text with a slash that names an existing path.
bool branch_looks_like_folder(std::string_view branch);
// The problem, else "detached HEAD", else the branch with " (uncommitted changes)" when dirty.
std::string checkout_state_line(const core::CheckoutStatus& checkout);

}  // namespace zimbrel::cli
