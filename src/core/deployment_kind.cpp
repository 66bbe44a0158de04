/*
 * Translates deployment kinds to and from text and recognizes a folder's kind by its marker files.
 * The record texts written by deployment_kind_text are the ones deployment_kind_from_text accepts,
 * so the two must change together; the words for messages are not read back.
 */
#include "core/deployment_kind.hpp"

#include <system_error>

namespace zimbrel::core {

namespace {

// The link itself is examined, not its target, so a dangling symbolic link still counts as
// existing.
bool exists_any(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Links are followed here, so a dangling link gives false; errors go into the code instead of
// being thrown.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string_view deployment_kind_words(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::Hub: return "hub";
    case DeploymentKind::PluginEngine: return "plugin engine";
    case DeploymentKind::CoordinationServer: return "coordination server";
  }
  return "hub";
}

std::string_view deployment_kind_text(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::Hub: return "hub";
    case DeploymentKind::PluginEngine: return "engine";
    case DeploymentKind::CoordinationServer: return "coord";
  }
  return "hub";
}

std::optional<DeploymentKind> deployment_kind_from_text(std::string_view text) {
  if (text == "hub") return DeploymentKind::Hub;
  if (text == "engine") return DeploymentKind::PluginEngine;
  if (text == "coord") return DeploymentKind::CoordinationServer;
  return std::nullopt;
}

std::optional<DeploymentKind> deployment_kind_of_folder(const std::filesystem::path& folder) {
  // The first match wins: a folder with both hub_config.yaml and docker-compose.yaml is a hub.
  if (exists_any(folder / "hub_config.yaml")) return DeploymentKind::Hub;
  if (is_regular(folder / "configs" / "ostel.yaml")) return DeploymentKind::CoordinationServer;
  if (is_regular(folder / "configs" / "deployer.yaml")) return DeploymentKind::PluginEngine;
  if (is_regular(folder / "docker-compose.yaml")) return DeploymentKind::PluginEngine;
  return std::nullopt;
}

}  // namespace zimbrel::core
