#pragma once

// Asking the container engine whether it accepts a deployment's compose file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core {

// The engine's complaint: its non-blank lines, each trimmed of surrounding white space, in order.
std::vector<std::string> compose_check_lines(std::string_view error_output);

// `<engine> compose config --quiet` in the folder: success, or
// "the engine does not accept the compose file:\n{}" with the engine's words.
std::expected<void, std::string> check_compose_file(const std::filesystem::path& folder);

}  // namespace zimbrel::core
