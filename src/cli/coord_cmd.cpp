/*
 * Handles creation of a coordination server: it prepares the folder, settles the name and prints a
 * summary table before the dry-run flag is looked at.
 */
#include "cli/coord_cmd.hpp"

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/new_deployment_folder.hpp"
#include "core/connect/coord_error.hpp"
#include "core/engine/compose.hpp"

namespace zimbrel::cli {

std::vector<Row> coord_summary_rows(const CoordCreateArgs& args, const std::string& folder, const std::string& name) {
  // Without a domain the address row reads "localhost"; ports 80 and 443 would show as "80 / 443".
  return {
      {"folder", folder},
      {"name", name},
      {"address", args.domain.value_or("localhost")},
      {"ports", fmt::format("{} / {}", args.http_port, args.https_port)},
      {"admin", args.admin},
  };
}

CommandResult run_coord_create(std::unique_ptr<CoordCreateArgs> args) {
  print_create_heading("Creating a coordination server");
  // This comes before the dry-run test, so a folder that is refused fails a dry run too.
  auto folder = prepare_new_deployment_folder(args->dir, "coordination server");
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string folder_text = folder->string();
  // A given name wins; otherwise one is derived from the prepared folder's path, not from the dir
  // argument as typed.
  const std::string name = args->name ? *args->name : core::folder_display_name(folder_text);
  print_table(coord_summary_rows(*args, folder_text, name));
  print_line();
  if (args->dry_run) {
    print_line("  Nothing to preview: the generator is not written yet.");
    print_line();
    return {};
  }
  return std::unexpected(ErrorChain::from(core::CoordCreateError{core::CoordCreateError::NotImplemented{}}));
}

}  // namespace zimbrel::cli
