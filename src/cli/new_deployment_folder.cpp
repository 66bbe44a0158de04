/*
 * Readies the folder for a create command and prints the heading such a command opens with. The
 * folder is created, resolved and then checked for an existing deployment, each step relying on
 * the one before.
 */
#include "cli/new_deployment_folder.hpp"

#include <system_error>

#include <fmt/format.h>

#include "cli/program.hpp"
#include "cli/step_outcome.hpp"
#include "cli/ui.hpp"
#include "core/state/deployment_kind.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

std::expected<fs::path, platform::ErrorChain> prepare_new_deployment_folder(const std::optional<std::string>& dir,
                                                                           std::string_view what) {
  const fs::path given = dir ? fs::path(*dir) : fs::path(".");
  std::error_code ec;
  fs::create_directories(given, ec);
  if (auto created = with_creating_context(outcome_of(ec), given); !created) return std::unexpected(created.error());
  // canonical fails on a path that does not exist, so it has to follow the creation. It also
  // resolves links, so the check below and the caller see the real folder.
  fs::path folder = fs::canonical(given, ec);
  if (auto resolved = with_resolving_context(outcome_of(ec), given); !resolved) return std::unexpected(resolved.error());
  // Only a recognised deployment is refused; other files in the folder do not stop the command.
  if (auto kind = core::deployment_kind_of_folder(folder)) {
    return std::unexpected(platform::ErrorChain(fmt::format("{} already holds a {}. Create the {} in an empty folder.",
                                                            folder.string(), core::deployment_kind_words(*kind), what)));
  }
  return folder;
}

void print_create_heading(std::string_view title) {
  print_line();
  print_line("  " + paint(kBold, title));
  print_line();
}

}  // namespace zimbrel::cli
