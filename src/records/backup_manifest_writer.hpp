#pragma once

// The text of a backup's manifest.json.

#include <string>

#include "records/backup_manifest.hpp"

namespace zimbrel::records {

// Every key always present in its order, absent texts as null, the pretty form with two spaces,
// no line feed after the last "}".
std::string write_backup_manifest_json(const BackupManifest& manifest);

}  // namespace zimbrel::records
