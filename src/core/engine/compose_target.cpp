#include "core/engine/compose_target.hpp"

#include <filesystem>
#include <system_error>

#include "core/engine/compose.hpp"
#include "core/state/hub_record.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

std::string deployment_project(const std::string& folder_text) {
  if (auto recorded = recorded_project(folder_text)) return std::move(*recorded);
  return compose_project_name(folder_text);
}

std::vector<std::string> compose_target_options(const std::string& folder_text) {
  std::vector<std::string> options;
  if (const std::string project = deployment_project(folder_text); !project.empty()) {
    options.emplace_back("--project-name");
    options.push_back(project);
  }
  // Without its file (a creation that ended before writing it) compose acts on the project alone.
  const fs::path file = fs::path(folder_text) / kDeploymentComposeFile;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    options.emplace_back("--file");
    options.push_back(file.string());
  }
  // An empty file in place of the folder's .env, which the program never writes.
  options.emplace_back("--env-file");
  options.emplace_back("/dev/null");
  return options;
}

}  // namespace zimbrel::core
