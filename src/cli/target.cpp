#include "cli/target.hpp"

#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

std::string_view without_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

const TargetRecord* record_by_path(const std::vector<TargetRecord>& registry, std::string_view path) {
  for (const auto& r : registry)
    if (same_deployment_path(r.path, path)) return &r;
  return nullptr;
}

const TargetRecord* record_by_name(const std::vector<TargetRecord>& registry, std::string_view name) {
  for (const auto& r : registry)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

std::vector<TargetRecord> registered_deployments() {
  std::vector<TargetRecord> records;
  auto folder = platform::data_folder(platform::system_environment());
  if (!folder) return records;
  auto text = platform::read_file(*folder / "deployments.json");
  if (!text) return records;
  auto file = records::parse_registry_file(*text);
  if (!file) return records;  // a damaged registry lists nothing
  return std::move(file->deployments);
}

bool same_deployment_path(std::string_view a, std::string_view b) {
  const auto normal = [](std::string_view text) -> std::string {
    const std::string_view trimmed = without_trailing_separators(text);
    if (trimmed.empty()) return {};
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(std::string(trimmed)), ec);
    if (ec) absolute = fs::path(std::string(trimmed));
    std::string normal = absolute.lexically_normal().string();
    return std::string(without_trailing_separators(normal));
  };
  return normal(a) == normal(b);
}

std::expected<ResolvedDeployment, ErrorChain> resolve_target_in(const std::vector<TargetRecord>& registry,
                                                                const std::optional<std::string>& positional,
                                                                const std::optional<std::string>& in) {
  const std::optional<std::string>& text = positional ? positional : in;
  if (!text) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec) return std::unexpected(ErrorChain(ec.message()).context("reading the current directory"));
    const auto kind = core::deployment_kind_of_folder(current);
    if (!kind)
      return std::unexpected(ErrorChain(
          "this directory holds no deployment. Name one \xE2\x80\x94 `zimbrel list` shows what is registered "
          "\xE2\x80\x94 or give a path."));
    const TargetRecord* record = record_by_path(registry, current.string());
    return ResolvedDeployment{current, record ? std::optional(*record) : std::nullopt, *kind};
  }

  const fs::path as_path(*text);
  if (const auto kind = core::deployment_kind_of_folder(as_path)) {
    const TargetRecord* record = record_by_path(registry, *text);
    return ResolvedDeployment{as_path, record ? std::optional(*record) : std::nullopt, *kind};
  }
  if (const TargetRecord* record = record_by_name(registry, *text)) {
    const fs::path folder(record->path);
    const auto kind = core::deployment_kind_of_folder(folder);
    if (!kind)
      return std::unexpected(ErrorChain("`" + *text + "` is registered at " + record->path +
                                        ", but there is nothing there any more \xE2\x80\x94 it was moved or deleted."));
    return ResolvedDeployment{folder, *record, *kind};
  }
  std::error_code ec;
  const auto status = fs::symlink_status(as_path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(ErrorChain("no deployment called `" + *text + "`, and no folder at that path"));
  return std::unexpected(ErrorChain(*text + " does not hold a deployment"));
}

std::expected<ResolvedDeployment, ErrorChain> resolve_target(const std::optional<std::string>& positional,
                                                             const std::optional<std::string>& in) {
  return resolve_target_in(registered_deployments(), positional, in);
}

std::expected<fs::path, ErrorChain> resolve_hub_target(const std::optional<std::string>& positional,
                                                       const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->kind != core::DeploymentKind::Hub)
    return std::unexpected(ErrorChain(
        resolved->folder.string() + " is a " + std::string(core::deployment_kind_words(resolved->kind)) +
        ", which has no hub profile. `up`, `stop`, `down`, `pull`, `ps`, `logs`, `restart`, `status`, `report`, "
        "`destroy`, `purge` and `forget` work on it; this command does not."));
  return std::move(resolved->folder);
}

std::expected<fs::path, ErrorChain> resolve_hub_by_name(const std::string& name) {
  return resolve_hub_target(name, std::nullopt);
}

std::expected<fs::path, ErrorChain> resolve_engine_target(const std::optional<std::string>& positional,
                                                          const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->kind != core::DeploymentKind::PluginEngine)
    return std::unexpected(ErrorChain(resolved->folder.string() + " is a " +
                                      std::string(core::deployment_kind_words(resolved->kind)) +
                                      ", not a plugin engine"));
  return std::move(resolved->folder);
}

}  // namespace zimbrel::cli
