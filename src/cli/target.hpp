#pragma once

// Which deployment a command acts on: a folder given as TARGET or --in, a name registered in the
// per-user registry, or the current folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/deployment_kind.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/registry.hpp"
#include "platform/file_lock.hpp"
#include "platform/error_chain.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {
struct HubSurvey;
}

namespace zimbrel::cli {

using platform::ErrorChain;

using TargetRecord = records::DeploymentRecord;

struct ResolvedDeployment {
  std::filesystem::path folder;  // as the user gave it, where the named hub was found, or the current folder
  // A hub's row, found by the id its settled folder holds; another deployment's, by its path.
  std::optional<TargetRecord> record;
  core::DeploymentKind kind = core::DeploymentKind::Hub;
  // The folder as the file system knew it when it was settled: later steps act on it only while
  // the path still reaches it.
  std::optional<core::FolderIdentity> identity;
  // Why the hub's settling did not finish: no command that removes, stops or makes anything acts
  // on the folder then.
  std::optional<std::string> unsettled;
  // A word that is both a registered name and a folder holding another deployment: taken as the
  // folder, and refused by the removals, which say how to name either.
  struct TwoMeanings {
    std::string word;
    std::string folder;      // the folder the word names as a path
    std::string registered;  // where the deployment registered under that name is
  };
  std::optional<TwoMeanings> two_meanings;
};

// The refusal of a command that removes, stops or makes something, for a target whose settling did
// not finish; nothing when it may go on.
std::optional<ErrorChain> refusal_unless_settled(const ResolvedDeployment& target);

// The refusal of a removal (`command` is "destroy", "purge" or "forget"), for a word that names two
// deployments, or a target whose settling did not finish.
std::optional<ErrorChain> removal_refusal(const ResolvedDeployment& target, std::string_view command);

// Whether the folder at the path is still the one the target settled.
std::optional<ErrorChain> moved_meanwhile(const ResolvedDeployment& target);


// The user's registry; a damaged file that the read set aside is named in one warning line.
std::expected<records::RegistryFile, ErrorChain> load_registry_for_command();

// The positional text when given, else the --in text, else the current folder.
std::expected<ResolvedDeployment, ErrorChain> resolve_target(const std::optional<std::string>& positional,
                                                             const std::optional<std::string>& in);
std::expected<std::filesystem::path, ErrorChain> resolve_hub_target(const std::optional<std::string>& positional,
                                                                    const std::optional<std::string>& in);
std::expected<std::filesystem::path, ErrorChain> resolve_hub_by_name(const std::string& name);
std::expected<std::filesystem::path, ErrorChain> resolve_engine_target(const std::optional<std::string>& positional,
                                                                       const std::optional<std::string>& in);
// A hub whose enabled services include one with that host.
std::expected<std::filesystem::path, ErrorChain> resolve_hub_and_service(const std::optional<std::string>& positional,
                                                                         const std::optional<std::string>& in,
                                                                         std::string_view service);

// What a holder of a hub does with its engine objects: may make some (and runs compose), makes
// none (freeze), or removes them all (purge and destroy, refused before they ask the coordination
// server anything; they remove a killed run's leftovers with the rest). `regenerates` makes objects
// too, after it writes the compose file again with the folder's own id: a compose file that carries
// another mark is what it sets right, so it is not refused for one.
enum class HubUse { makes, keeps, removes, regenerates };

// Holds the hub in `folder` for `command` ("zimbrel freeze") while the answer lives, so that no
// other command changes its lock or profile meanwhile; a hub held elsewhere past the wait is an error
// naming the command that holds it. Then asks the engine what concerns the hub (survey_hub_objects):
// refuses when its project holds another folder's objects, or, for a command that makes objects,
// when the folder is a copy of another hub; removes the runs a killed holder left behind. The survey
// goes to `surveyed` when one is given and the engine answered. A folder whose hub the evidence
// leaves undecided, or whose compose file carries another mark than its id file and record, is
// refused for a command that changes the engine; `claimed` settles the first as this folder's hub.
// A removal in a folder taken as its hub put back asks first until the user has answered (on a
// terminal, naming both cases); with `yes` it refuses, naming the answer `hub regenerate --yes`.
std::expected<platform::FileLock, ErrorChain> hold_hub_for(const std::filesystem::path& folder, std::string_view command,
                                                           HubUse use = HubUse::makes,
                                                           core::HubSurvey* surveyed = nullptr, bool claimed = false,
                                                           bool yes = false);

// Whether the hub in the folder is left undecided (a copy, or the hub carried here) and the user
// claims it as the hub: with `yes`, or on a terminal by answering the question (default no).
bool claims_undecided_hub(const std::filesystem::path& folder, bool yes);

// Holds the hub for a command that only reads it yet has the engine run something for it (a compose
// command, a pull, a container): refused, with why, while which hub the folder is was not decided,
// or when the engine could not be asked what it holds of the hub.
std::expected<platform::FileLock, ErrorChain> hold_hub_to_read(const std::filesystem::path& folder,
                                                               std::string_view command);

// For a command that only shows a hub: says when what the hub's compose project holds belongs to
// another folder, so that it is not taken for this hub's. Says nothing when the engine cannot be asked.
void note_when_project_is_anothers(const std::filesystem::path& folder);

// A deployment that the registry has a record of: what may be purged or destroyed.
struct RegisteredTarget {
  TargetRecord record;
  core::DeploymentKind kind = core::DeploymentKind::Hub;
};
std::expected<RegisteredTarget, ErrorChain> resolve_registered_target(const std::optional<std::string>& positional,
                                                                      const std::optional<std::string>& in);

// Against a given registry; the forms above read the user's.
std::expected<ResolvedDeployment, ErrorChain> resolve_target_in(const std::vector<TargetRecord>& registry,
                                                                const std::optional<std::string>& positional,
                                                                const std::optional<std::string>& in);

}  // namespace zimbrel::cli
