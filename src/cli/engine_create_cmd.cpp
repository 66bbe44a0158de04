/*
 * Settles every choice for a new engine before handing it to the core. A given server address is
 * checked first, then the folder is prepared and the hub name resolved; each step can end the
 * command with its error. The results become one constant options record, which feeds both the
 * printed table and the creation, so what the user reads is what is created.
 */
#include "cli/engine_create_cmd.hpp"

#include <fmt/format.h>

#include "cli/signals.hpp"
#include "cli/create_narration.hpp"
#include "cli/handlers.hpp"
#include "cli/new_deployment_folder.hpp"
#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "core/connect/discovery.hpp"
#include "core/create/create_checks.hpp"
#include "core/create/plugin_engine.hpp"
#include "core/engine/compose.hpp"

namespace zimbrel::cli {

// Name and identifier fall back to values derived from the folder, so the folder must be settled
// before this is called.
core::EngineCreateOptions engine_create_options(const EngineCreateArgs& args, const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& hub_folder) {
  core::EngineCreateOptions options;
  options.folder = folder;
  options.name = args.name ? *args.name : core::folder_display_name(folder.string());
  options.server = args.server ? *args.server : std::string(kDefaultCoordinationServer);
  options.identifier = args.identifier ? *args.identifier : core::identifier_from_folder(folder);
  options.description = args.description;
  // Without a hub the option stays empty, which is what engine_summary_rows tests to leave out the
  // "attached to" row.
  if (hub_folder) options.hub = hub_folder->string();
  options.start = !args.no_start;
  options.mesh = args.mesh;
  return options;
}

std::vector<Row> engine_summary_rows(const core::EngineCreateOptions& options) {
  std::vector<Row> rows = {
      {"folder", options.folder.string()},
      {"coordination", options.server},
      {"identifier", options.identifier},
      {"runs", std::string(core::kDeployerImage)},
  };
  if (options.hub) rows.emplace_back("attached to", *options.hub);
  if (options.mesh) rows.emplace_back("mesh", "joins as the app it is authorized as; plugins run in its namespace");
  return rows;
}

CommandResult run_engine_create(std::unique_ptr<EngineCreateArgs> args) {
  print_create_heading("Creating a plugin engine");
  // Only an address the user typed is checked; the default is used as it stands.
  if (args->server) {
    if (auto refused = core::server_address_refusal(*args->server)) {
      return std::unexpected(ErrorChain::from(core::CreateError{core::CreateError::Answers{std::move(*refused)}}));
    }
  }
  auto folder = prepare_new_deployment_folder(args->dir, "engine");
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::optional<std::filesystem::path> hub_folder;
  if (args->hub) {
    auto resolved = resolve_hub_by_name(*args->hub);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    hub_folder = std::move(*resolved);
  }
  const core::EngineCreateOptions options = engine_create_options(*args, *folder, hub_folder);
  print_table(engine_summary_rows(options));
  print_line();

  // The token is declared here so that it outlives the creation call, and the watcher starts
  // before that call so that Ctrl-C counts from its beginning.
  CancelToken cancel;
  watch_ctrl_c(cancel);
  const auto progress = print_creation_event(browser_may_open(args->no_open));
  auto created = core::create_plugin_engine(options, cancel, progress);
  if (!created) return std::unexpected(ErrorChain::from(std::move(created.error())));
  print_line();
  print_ok_line(fmt::format("The engine is at {}.", paint(kBold, created->folder)));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
