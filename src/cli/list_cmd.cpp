#include "cli/list_cmd.hpp"

#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "core/state/registry.hpp"

namespace zimbrel::cli {

std::string deployment_listing(std::span<const records::DeploymentRecord> records, const Painter& paint) {
  if (records.empty()) return "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n";
  std::string out = "\n";
  for (const auto& r : records) {
    out += "  " + paint(kBold, r.name) + "\n";
    out += "    " + paint(kDim, r.path) + "\n";
    if (r.coord_server) {
      const std::string who = r.identifier ? *r.identifier : std::string("\xE2\x80\x94");
      out += "    " + paint(kDim, who + " at " + *r.coord_server) + "\n";
    }
  }
  out += "\n";
  return out;
}

CommandResult run_list(bool json) {
  const records::RegistryFile registry = core::load_registry();
  if (json) return print_json(records::write_deployment_list_json(registry.deployments));
  const std::string text = deployment_listing(registry.deployments, [](std::string_view code, std::string_view text) {
    return paint(code, text);
  });
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace zimbrel::cli
