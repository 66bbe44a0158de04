#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zimbrel::records {
struct HubConfig;
}

namespace zimbrel::core {

// What a deployment folder holds.
enum class DeploymentKind { Hub, PluginEngine, CoordinationServer };

// The kind's words in messages: "hub", "plugin engine", "coordination server".
std::string_view deployment_kind_words(DeploymentKind kind);

// The kind's text in records and documents: "hub", "engine", "coord".
std::string_view deployment_kind_text(DeploymentKind kind);

// The kind of deployment a folder holds, judged by which of its core records exist, in the order
// hub_config.yaml (of any type), configs/ostel.yaml, configs/deployer.yaml, docker-compose.yaml
// (regular files, through symbolic links). Reads only file metadata; nothing when none matches.
std::optional<DeploymentKind> deployment_kind_of_folder(const std::filesystem::path& folder);

// The records whose presence gives a folder its kind; removal deletes them last.
inline constexpr std::string_view kCoreRecordFiles[] = {"hub_lock.json", "hub_config.yaml", "configs/ostel.yaml",
                                                        "docker-compose.yaml", "configs/deployer.yaml"};

// What a deployment owns in its folder, named from its own records, never by listing the folder.
struct DeploymentFiles {
  std::vector<std::filesystem::path> dirs;   // existing folders removed whole; sorted, no duplicates
  std::vector<std::filesystem::path> links;  // symbolic links under mounts/, removed as links
  std::set<std::string> names;               // relative file names (forward slashes) it may own
  bool operator==(const DeploymentFiles&) const = default;
};

// The user's home folder as the system environment names it, when it has one.
std::optional<std::filesystem::path> user_home_folder();

// Never fails: what cannot be read is left out. `hub` is the hub's loaded configuration, when there
// is one, and `generated` the paths of the files generated from it (so that a hub whose lock is
// gone still owns them); both are used only for a hub.
DeploymentFiles collect_deployment_files(const std::filesystem::path& folder, DeploymentKind kind,
                                         const records::HubConfig* hub, std::span<const std::string> generated = {},
                                         const std::optional<std::filesystem::path>& home = user_home_folder());

// (core records, others), each in name order.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> split_core_record_files(
    const std::set<std::string>& names);

// Why a data folder named in a hub's profile is not deleted.
enum class RefusalKind { AbsolutePath, PointsOutside, DeploymentFolder, OwnFile, SymbolicLink, HoldsHome };
std::string_view refusal_kind_text(RefusalKind kind);

struct DataPathRefusal {
  std::string value;  // as written in the profile
  std::string reason;
  RefusalKind kind = RefusalKind::PointsOutside;
  bool operator==(const DataPathRefusal&) const = default;
};

struct DataPaths {
  std::vector<std::filesystem::path> accepted;  // canonical, sorted, none inside another
  std::vector<DataPathRefusal> refused;         // in the order checked
  bool operator==(const DataPaths&) const = default;
};

// The database mount, then the object-storage mount, each when present. A folder that is the
// user's home, or holds it, is refused.
DataPaths check_removable_path(const std::filesystem::path& folder, const records::HubConfig& hub,
                               const std::optional<std::filesystem::path>& home = user_home_folder());

// Nothing (empty text, or nothing there), the canonical folder that may be deleted, or a refusal.
// A first component that is one of the deployment's own names is refused, so purging data never
// takes the program's own files with it.
using DataPathVerdict = std::variant<std::monostate, std::filesystem::path, RefusalKind>;
DataPathVerdict check_data_path(const std::filesystem::path& folder, std::string_view text,
                                const std::optional<std::filesystem::path>& home = user_home_folder());

}  // namespace zimbrel::core
