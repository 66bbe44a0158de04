#pragma once

// `coord create`: shows the coordination server it would create, then refuses, since a stand-alone
// one cannot be generated; with --dry-run it stops after the summary.

#include <string>

#include "cli/args/records.hpp"
#include "cli/ui.hpp"

namespace zimbrel::cli {

// The summary rows: folder, name, address, ports, admin.
std::vector<Row> coord_summary_rows(const CoordCreateArgs& args, const std::string& folder, const std::string& name);

}  // namespace zimbrel::cli
