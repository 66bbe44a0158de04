#pragma once

// `list`: the registered deployments, as text on standard error or as a JSON array.

#include <span>
#include <string>

#include "cli/templates_cmd.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::cli {

// The text listing: per record its name, its folder and, when it names a coordination server,
// "{identifier or —} at {server}"; a hint to create one when there are none.
std::string deployment_listing(std::span<const records::DeploymentRecord> records, const Painter& paint);

// One record's lines of the listing, appended to `out`.
void append_deployment_entry(std::string& out, const records::DeploymentRecord& record, const Painter& paint);

}  // namespace zimbrel::cli
