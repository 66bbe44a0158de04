#include "cli/forget_cmd.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/engine/compose.hpp"
#include "core/state/registry.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

std::optional<records::DeploymentRecord> record_to_forget(const records::RegistryFile& registry, std::string_view text) {
  if (const auto* r = core::registry_record_by_name(registry, text)) return *r;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(text)), ec);
  if (!ec) {
    const std::string stripped = core::strip_verbatim_prefix(canonical.string());
    if (const auto* r = core::registry_record_by_path(registry, stripped)) return *r;
  }
  if (const auto* r = core::registry_record_by_path(registry, text)) return *r;
  return std::nullopt;
}

CommandResult run_forget(Target target) {
  const auto read = load_registry_for_command();
  if (!read) return std::unexpected(read.error());
  const records::RegistryFile& registry = *read;
  const std::string text = target.target ? *target.target : target.in_deployment ? *target.in_deployment : ".";
  const auto record = record_to_forget(registry, text);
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
