/*
 * Moves a plugin engine onto a hub's network or off it by rewriting its compose file.
 * `run_engine_attach` resolves the folders, has `engine_attach_inputs` collect what the file is
 * made from, adds the engine kind and socket, and passes it all to `write_engine_compose`. The
 * file is rendered anew from those inputs, not edited in place. Only after it is written are the
 * containers looked at, and the engine is started again if it was not stopped.
 */
#include "cli/engine_attach.hpp"

#include <fmt/format.h>

#include <system_error>

#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/bringup.hpp"
#include "core/engine/compose.hpp"
#include "core/generate/compose_file.hpp"
#include "core/engine/containers.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/shared.hpp"

namespace zimbrel::cli {

std::expected<core::EngineComposeInputs, ErrorChain> engine_attach_inputs(
    const std::filesystem::path& engine_folder, const std::optional<std::filesystem::path>& hub_folder) {
  const auto settings = engine_folder / "configs" / "deployer.yaml";
  std::error_code ec;
  // The `error_code` overload reports an unreadable path without throwing; that and a missing file
  // give the same message.
  const auto metadata = std::filesystem::status(settings, ec);
  if (ec || !std::filesystem::exists(metadata)) return std::unexpected(ErrorChain(fmt::format("{} does not hold a plugin engine", engine_folder.string())));

  core::EngineComposeInputs inputs;
  // With no hub folder `hub_network` keeps its default, which is how a detach is expressed.
  if (hub_folder) {
    auto network = core::hub_network_for_engine(*hub_folder);
    // A plain message: every failure here ends with exit code 1, whatever the creation error maps to.
    if (!network) return std::unexpected(ErrorChain(network.error().message()));
    inputs.hub_network = std::move(*network);
  }
  auto server = core::engine_plenn_endpoint(engine_folder);
  if (!server) {
    return std::unexpected(ErrorChain(
        fmt::format("{} names no coordination server \u2014 authorize the engine again", settings.string())));
  }
  inputs.server = std::move(*server);
  inputs.project = core::compose_project_name(engine_folder.string());
  inputs.mesh = core::read_mesh_config(engine_folder);
  return inputs;
}

std::expected<void, ErrorChain> write_engine_compose(const std::filesystem::path& engine_folder,
                                                     const core::EngineComposeInputs& inputs) {
  const std::string text = core::render_document_yaml(core::render_engine_compose(inputs));
  // Owner-only: with a mesh the compose file carries the engine's mesh key.
  auto written = core::write_engine_files(engine_folder, {{"docker-compose.yaml", text}});
  if (!written) return std::unexpected(ErrorChain(written.error().message()));
  return {};
}

CommandResult run_engine_attach(Target target, std::optional<std::string> hub) {
  auto engine_folder = resolve_engine_target(target.target, target.in_deployment);
  if (!engine_folder) return std::unexpected(std::move(engine_folder.error()));
  std::optional<std::filesystem::path> hub_folder;
  if (hub) {
    auto resolved = resolve_hub_by_name(*hub);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    hub_folder = std::move(*resolved);
  }
  // Nothing has been written up to here, so an unknown hub or a folder that holds no engine leaves
  // the compose file as it was.
  auto inputs = engine_attach_inputs(*engine_folder, hub_folder);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const core::EngineChoice engine = core::selected_engine();
  // These two must be set before the file is written; `engine_attach_inputs` does not fill them.
  inputs->kind = engine.kind;
  inputs->socket = core::engine_socket_path(engine);
  if (auto written = write_engine_compose(*engine_folder, *inputs); !written) {
    return std::unexpected(std::move(written.error()));
  }

  print_line();
  if (hub_folder) {
    print_ok_line(fmt::format("The engine now joins the network of {}.", paint(kBold, hub_folder->string())));
  } else {
    print_ok_line("The engine is detached; plugins run on its own network.");
  }

  auto containers = core::list_deployment_containers(*engine_folder);
  // A failed listing counts as no containers: the file is already changed, so the command still
  // succeeds and asks the user to start the engine.
  const auto counts = containers ? core::tally_running_containers(*containers) : core::ContainerCounts{};
  if (counts.total > 0 && counts.state != core::RunState::stopped) {
    print_line("  Restarting the engine to apply it\u2026");
    auto started = core::start_deployment(*engine_folder, print_dim_start_line, false);
    // A failure here does not undo the rewrite; the new network setting stays in the file for the
    // next start.
    if (!started) return std::unexpected(ErrorChain(started.error().message()));
    for (const auto& notice : started->notices) print_warn_line(notice);
    print_ok_line("Done. Plugins already running stay where they are until they are restarted.");
    print_line();
    return {};
  }
  print_line("  Start the engine to apply it.");
  print_line();
  return {};
}

}  // namespace zimbrel::cli
