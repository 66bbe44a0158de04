#pragma once

// `purge` and `destroy`: the plan shown before anything is deleted, the confirmation, and the
// words around the removal.

#include <expected>
#include <string>
#include <string_view>

#include "core/bringup/removal.hpp"
#include "core/state/deployment_kind.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::cli {

enum class RemovalGrade { Destroy, DestroyLocalOnly, Purge };

// Why a folder that could have gone stays: what else it holds, or why that could not be listed.
std::string folder_stays_text(std::string_view folder, const core::DestroyOutcome& removal);

// The plan on standard error, for the grade and the deployment's kind.
void print_removal_plan(const core::RemovalPlan& plan, RemovalGrade grade, core::DeploymentKind kind);

// With `yes`: yes. On a terminal: the question (default no), or, when the name must be typed,
// "Type `{name}` to confirm" and yes only for the name itself (surrounding blanks aside); a failed
// or interrupted prompt is no. Elsewhere the error "{question} cannot be undone. Pass --yes to
// confirm."
std::expected<bool, platform::ErrorChain> confirm_destructive(std::string_view name, bool yes, bool type_name,
                                                              std::string_view question);

}  // namespace zimbrel::cli
