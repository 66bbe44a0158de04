#pragma once

// `forget`: takes a deployment off the registry and leaves its folder, files and containers alone.

#include <optional>
#include <string>
#include <string_view>

#include "records/registry_file.hpp"

namespace zimbrel::cli {

// The record that `forget` would remove for the text: a registered name first, else the record of
// the folder the text names.
std::optional<records::DeploymentRecord> record_to_forget(const records::RegistryFile& registry, std::string_view text);

}  // namespace zimbrel::cli
