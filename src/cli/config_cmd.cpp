// `config show`.
#include <fmt/format.h>

#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/overrides.hpp"
#include "platform/files.hpp"

namespace zimbrel::cli {

CommandResult run_config_show(config::ShowArgs args) {
  auto folder = resolve_hub_and_service(std::nullopt, args.in_deployment, args.service);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto text = platform::read_file(core::override_file_path(*folder, args.service));
  if (!text) {
    print_line(fmt::format("  Nothing is set for {}: it runs on what is generated.", args.service));
    return {};
  }
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0)
    return std::unexpected(ErrorChain("could not write to standard output"));
  return {};
}

}  // namespace zimbrel::cli
