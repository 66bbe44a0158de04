// `config show`, `config set` and `config unset`: a hub service's overrides.
#include "cli/config_cmd.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/moved_folder.hpp"
#include "cli/signals.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/overrides.hpp"
#include "platform/files.hpp"

namespace zimbrel::cli {

CommandResult run_config_show(config::ShowArgs args) {
  auto folder = resolve_hub_and_service(std::nullopt, args.in_deployment, args.service);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Shown as stored, whatever it holds and however large; only a file that cannot be opened, or is
  // not a regular file, reads as nothing set.
  std::optional<ErrorChain> unwritten;
  auto shown = core::stream_overrides_file(*folder, args.service, [&unwritten](std::string_view piece) {
    auto written = write_stdout(piece);
    if (!written) unwritten = std::move(written.error());
    return written.has_value();
  });
  if (unwritten) return std::unexpected(std::move(*unwritten));
  if (!shown) return std::unexpected(ErrorChain::from(std::move(shown.error())));
  if (!*shown) print_line(fmt::format("  Nothing is set for {}: it runs on what is generated.", args.service));
  return {};
}

core::ServiceConfigRenderer service_config_renderer(std::stop_token stop) {
  return [stop](const std::filesystem::path& folder,
                const records::HubConfig& config) -> std::expected<void, core::RenderError> {
    auto trust = core::load_coordination_trust(folder);
    if (!trust) return std::unexpected(core::RenderError{core::RenderError::Login{trust.error().render_refusal()}});
    core::DescribeContext context = core::hub_describe_context(folder);
    context.stop = stop;
    auto rendered = core::render_service_configs(
        folder, config, *trust,
        [&context](std::span<const std::string> images) { return core::describe_images(images, {}, context); }, stop);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    return {};
  };
}

CommandResult run_config_change(const std::optional<std::string>& in_deployment, const std::string& service,
                                const core::OverrideEdit& edit, const core::ServiceConfigRenderer& render,
                                const CancelToken& cancel) {
  auto folder = resolve_hub_and_service(std::nullopt, in_deployment, service);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel config");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  const FolderAtStart start(*folder, *hub_hold);
  // The services' settings carry the hub's login: one that cannot be read refuses before the
  // overrides are written.
  if (auto trust = core::load_coordination_trust(*folder); !trust)
    return std::unexpected(ErrorChain(trust.error().render_refusal()));
  // From here to the end, Ctrl-C cancels the render instead of ending the process: a change whose
  // configs were not written yet is put back first, and one that was written is reported alone.
  watch_ctrl_c(cancel);
  const auto interruptible = cancel.waiting();
  auto outcome = core::apply_config_change(*folder, service, edit, render);
  // A folder moved meanwhile took the writes made before the move; none was made after it.
  if (auto moved = start.moved("zimbrel config", "Its overrides may hold the change while its config does not: "
                                                 "`zimbrel hub regenerate` there writes the config from them."))
    return std::unexpected(std::move(*moved));
  if (!outcome && cancel.is_cancelled() &&
      !std::holds_alternative<core::ConfigChangeError::Restore>(outcome.error().value)) {
    end_as_signalled(SIGINT);
  }
  if (!outcome) return std::unexpected(ErrorChain::from(std::move(outcome.error())));
  switch (*outcome) {
    case core::ConfigChangeOutcome::unchanged:
      print_line("  That was not set.");
      break;
    case core::ConfigChangeOutcome::kept_for_update:
      print_ok_line("Kept. This hub's files are rewritten by its next `zimbrel update`, with this in them.");
      break;
    case core::ConfigChangeOutcome::written:
      print_ok_line(fmt::format("Written into {}'s config, and kept by every update.", service));
      print_line("  " + paint(kDim, fmt::format("`zimbrel restart {}` makes the running service read it.", service)));
      break;
  }
  return {};
}

CommandResult run_config_set(SetArgs args) {
  CancelToken cancel;
  return run_config_change(args.in_deployment, args.service,
                           core::set_override_for_config(std::move(args.key), std::move(args.value)),
                           service_config_renderer(cancel.stop_token()), cancel);
}

CommandResult run_config_unset(UnsetArgs args) {
  CancelToken cancel;
  return run_config_change(args.in_deployment, args.service, core::unset_override_for_config(std::move(args.key)),
                           service_config_renderer(cancel.stop_token()), cancel);
}

}  // namespace zimbrel::cli
