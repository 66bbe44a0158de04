/*
 * Works out which single registry row a text means and removes that row by its id. run_forget
 * loads the registry and passes the text to record_to_forget, which tries it as a registered name
 * and then, through row_of_folder, as a folder. A lookup ends in a row, in nothing, or in a
 * refusal, and the registry is written only after a row was found.
 */
#include "cli/forget_cmd.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/engine/compose.hpp"
#include "core/state/deployment_kind.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/registry.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

bool is_hub_row(const records::DeploymentRecord& row) {
  return row.kind == core::deployment_kind_text(core::DeploymentKind::Hub);
}

// A text that can only be a path: absolute, or starting from "." or "..".
bool path_only(std::string_view text) {
  // A bare word such as `shop`, or `a/b`, does not count here and is tried as a registered name
  // first.
  return text.starts_with('/') || text.starts_with("./") || text.starts_with("../") || text == "." || text == "..";
}

// The row of the deployment in the folder the text names.
std::expected<std::optional<records::DeploymentRecord>, ErrorChain> row_of_folder(const records::RegistryFile& registry,
                                                                                  const fs::path& folder) {
  // Empty when the folder holds no recognized deployment, which sends the search to the loop over
  // recorded paths at the end.
  const auto kind = core::deployment_kind_of_folder(folder);
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  // A folder that is gone has no canonical form, so the path as given stands in for it.
  const std::string stripped = ec ? folder.string() : core::strip_verbatim_prefix(canonical.string());
  if (kind == core::DeploymentKind::Hub) {
    const records::DeploymentRecord* row =
        core::find_hub_row(std::span(registry.deployments), core::read_hub_mark(folder), folder);
    if (row == nullptr) return std::nullopt;
    // A copied hub carries the same mark as its original, so the device and inode tell them apart:
    // a row with inode 100 and a folder with inode 200 are refused. When either side lacks its
    // identity there is nothing to compare and the row is accepted.
    const auto identity = core::folder_identity(folder);
    if (row->device && row->inode && identity &&
        (*row->device != identity->device || *row->inode != identity->inode))
      return std::unexpected(ErrorChain(fmt::format(
          "the registry's entry `{}` of the hub that {} holds names another folder, {}: this folder is a copy of that "
          "hub, or was not settled yet. Nothing was forgotten. Run any zimbrel command here first, or forget `{}` by "
          "its name.",
          row->name, stripped, row->path, row->name)));
    return *row;
  }
  // A hub's row may record this same path, but a folder holding another kind must not remove it,
  // so hub rows count as no match.
  const auto other_kind = [](const records::DeploymentRecord* row) -> const records::DeploymentRecord* {
    return row != nullptr && !is_hub_row(*row) ? row : nullptr;
  };
  if (kind) {
    if (const auto* row = other_kind(core::registry_record_by_path(registry, stripped))) return *row;
    if (const auto* row = other_kind(core::registry_record_by_path(registry, folder.string()))) return *row;
    return std::nullopt;
  }
  // The folder is gone: a row at that path is forgotten, unless its hub stands elsewhere now.
  const std::string text = folder.string();
  // Wrapping one row in a span of length 1 lets the path lookup test that row alone, under both
  // spellings of the path.
  for (const auto& row : registry.deployments) {
    if (core::registry_record_by_path(std::span(&row, 1), text) == nullptr &&
        core::registry_record_by_path(std::span(&row, 1), stripped) == nullptr)
      continue;
    if (is_hub_row(row))
      if (const auto there = core::registered_hub_folder(row))
        return std::unexpected(ErrorChain(fmt::format(
            "the hub registered at {} as `{}` is in {} now. Nothing was forgotten: forget it by its name, or there.",
            row.path, row.name, *there)));
    return row;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<records::DeploymentRecord>, ErrorChain> record_to_forget(const records::RegistryFile& registry,
                                                                                    std::string_view text) {
  const fs::path as_path{std::string(text)};
  // This points into the registry, so the registry must stay alive and unchanged until the record
  // is copied out on return.
  const records::DeploymentRecord* named = path_only(text) ? nullptr : core::registry_record_by_name(registry, text);
  if (named == nullptr) return row_of_folder(registry, as_path);
  if (core::deployment_kind_of_folder(as_path)) {
    // The word is a registered name and a folder here: one deployment, or two.
    auto at_path = row_of_folder(registry, as_path);
    // Matching ids mean the word has one meaning after all. A folder with no row, or one that
    // row_of_folder refuses, counts as different.
    const bool same = at_path && *at_path && (*at_path)->id == named->id;
    if (!same) {
      ResolvedDeployment both;
      std::error_code ec;
      const fs::path canonical = fs::canonical(as_path, ec);
      // For a hub the message shows where it stands now if it can be found, else its recorded
      // path.
      both.two_meanings = ResolvedDeployment::TwoMeanings{
          std::string(text), ec ? as_path.string() : canonical.string(),
          is_hub_row(*named) ? core::registered_hub_folder(*named).value_or(named->path) : named->path};
      return std::unexpected(std::move(*removal_refusal(both, "forget")));
    }
  }
  return *named;
}

CommandResult run_forget(Target target) {
  const auto read = load_registry_for_command();
  if (!read) return std::unexpected(read.error());
  const records::RegistryFile& registry = *read;
  // The positional target wins over the `in` option, and with neither the current folder is meant.
  const std::string text = target.target ? *target.target : target.in_deployment ? *target.in_deployment : ".";
  const auto found = record_to_forget(registry, text);
  if (!found) return std::unexpected(found.error());
  const auto& record = *found;
  // Finding no row is not an error in record_to_forget; it becomes one here, where the text can be
  // quoted.
  if (!record)
    return std::unexpected(ErrorChain(fmt::format(
        "no registered deployment is called `{}` or lives there \xE2\x80\x94 `zimbrel list` shows them", text)));
  if (auto forgotten = with_fixed_context(core::forget_deployment(record->id), "writing the registry"); !forgotten)
    return std::unexpected(std::move(forgotten.error()));
  print_line();
  print_ok_line(fmt::format("Zimbrel no longer lists {}.", record->name));
  print_line("  " + paint(kDim, fmt::format("Everything in {} is untouched.", record->path)));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
