#pragma once

// `list`: the registered deployments, as text on standard error or as a JSON array.

#include <span>
#include <string>

#include "cli/templates_cmd.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::cli {

// One record's lines of the text listing, appended to `out`: its name, its folder and, when it
// names a coordination server, "{identifier or —} at {server}".
void append_deployment_entry(std::string& out, const records::DeploymentRecord& record, const Painter& paint);

}  // namespace zimbrel::cli
