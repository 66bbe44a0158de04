// `compose show` and `compose validate`.
#include <fmt/format.h>

#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/compose_file.hpp"
#include "core/compose_validate.hpp"

namespace zimbrel::cli {

namespace {

ErrorChain files_error(core::HubFilesError error) { return ErrorChain::from(std::move(error)); }

// The text as it is, with no line end of its own.
CommandResult write_stdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return std::unexpected(ErrorChain("could not write to standard output"));
  return {};
}

}  // namespace

CommandResult validate_compose_file(const std::filesystem::path& folder) {
  if (auto checked = core::check_compose_file(folder); !checked) return std::unexpected(ErrorChain(checked.error()));
  print_ok_line("The engine accepts the compose file.");
  return {};
}

CommandResult run_compose_show(compose::ShowArgs args) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (args.generated) {
    auto text = core::render_compose_from_profile(*folder);
    if (!text) return std::unexpected(ErrorChain(core::compose_render_error_message(text.error())));
    return write_stdout(*text);
  }
  if (args.previous) {
    auto backup = core::read_compose_backup(*folder);
    if (!backup) return std::unexpected(files_error(std::move(backup.error())));
    if (!*backup)
      return std::unexpected(ErrorChain("there is no previous version \xE2\x80\x94 nothing has been edited yet"));
    return write_stdout(**backup);
  }
  auto text = core::read_compose_text(*folder);
  if (!text) return std::unexpected(files_error(std::move(text.error())));
  return write_stdout(*text);
}

CommandResult run_compose_validate(Target target) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return validate_compose_file(*folder);
}

}  // namespace zimbrel::cli
