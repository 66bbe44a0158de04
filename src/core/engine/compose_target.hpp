#pragma once

// What names a deployment's compose project to the compose tool: never the folder's .env, the
// user's COMPOSE_ variables or the tool's own guess from the folder name.

#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core {

// The deployment's compose file, in its folder.
inline constexpr std::string_view kDeploymentComposeFile = "docker-compose.yaml";

// The compose project of the deployment in the folder: the one a hub's record names when the folder
// is the hub's, else the one compose_project_name gives the folder's text.
std::string deployment_project(const std::string& folder_text);

// The options that name a deployment's project and files to compose, for the folder's engine text:
// "--project-name" with deployment_project of the text (none when that is empty), "--file" with
// the compose file when it exists, and "--env-file" with an empty file, so that no .env in the
// folder is read.
std::vector<std::string> compose_target_options(const std::string& folder_text);

}  // namespace zimbrel::core
