#pragma once

// Which engine objects are a hub's own. An object is the hub's only when it carries the hub's mark
// and belongs to the hub's folder: a copied folder carries the same id file, and a folder of the
// same name elsewhere makes the same compose project. A compose object belongs to the folder of its
// working-folder label (a volume or network, which has none, to the folder that holds its project);
// a container or volume the program makes itself carries a folder label beside the mark. Folders
// are compared as the file system knows them (device and inode), so a hub reached by a link or a
// bind mount, or moved, owns what carries its mark under the project its record names; a copy has
// become a hub of its own (hub_identity) before it is surveyed.
//
// Docker is asked for every object of a kind in one listing that prints the labels the rule reads.
// Podman's listings print no label's value: it is asked by one listing per label filter that
// prints names only, then one inspection of all the names of a kind.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bringup/hub_objects.hpp"
#include "core/engine/containers.hpp"
#include "core/engine/docker.hpp"

namespace zimbrel::core {

// The folder a container or volume the program makes for a hub was made for, as the engine sees it.
inline constexpr std::string_view kHubFolderLabel = "zimbrel.folder";
inline constexpr std::string_view kComposeProjectLabel = "com.docker.compose.project";
inline constexpr std::string_view kComposeFolderLabel = "com.docker.compose.project.working_dir";

// "--label" with the mark and "--label" with the folder label, for an engine run or volume the
// program makes for the hub in that folder; none without a mark.
std::vector<std::string> hub_object_label_options(const std::optional<std::string>& hub_id,
                                                  const std::filesystem::path& folder);

// One object as the engine's inspection describes it.
struct LabelledObject {
  EngineObject::Kind kind = EngineObject::Kind::Container;
  std::string name;
  std::map<std::string, std::string> labels;
  bool operator==(const LabelledObject&) const = default;
};

// The value of a label the object carries; "" without it.
std::string object_label(const LabelledObject& object, std::string_view key);
// The folder an object names itself: the program's own label, else compose's working folder.
std::string object_folder(const LabelledObject& object);

// The objects of an inspection's answer, as Docker or Podman write it: containers by "Name" (a
// leading "/" dropped) and "Config.Labels", volumes and networks by "Name" and "Labels" (Podman's
// networks: "name" and "labels"). What is not such a document is skipped.
std::vector<LabelledObject> labelled_objects_from_inspect(EngineObject::Kind kind, std::string_view answer);

// The objects of a kind that carry any of the labels ("key=value", or "key" for any value). Docker
// is asked in one listing, which gives each object the rule's labels alone; Podman (or a label the
// rule does not read) in one listing per label, then one inspection of every name, which gives all
// of them. An object removed between the two is left out.
std::expected<std::vector<LabelledObject>, std::string> list_labelled_objects(EngineObject::Kind kind,
                                                                           const std::vector<std::string>& filters);

enum class Owner {
  This,            // this folder's
  ThisOldName,     // this folder's, made under the name it had before it was moved
  OtherFolder,     // another folder's (its working folder, another hub's mark, or the hub this one is a copy of)
  Unrelated,       // neither this folder's nor in its project
};

struct Ownership {
  Owner owner = Owner::Unrelated;
  std::string folder;  // OtherFolder: the folder it belongs to, "" when unknown; ThisOldName: the old folder or project
  bool operator==(const Ownership&) const = default;
};

// What the rule needs besides the objects.
struct OwnershipFacts {
  std::string folder_text;  // this folder as the engine sees it
  std::string project;      // its compose project
  std::optional<std::string> hub_id;
  std::vector<std::string> registered_folders;  // the folders of the registry's deployments
  // The id another folder records; nothing when it records none (or is gone).
  std::function<std::optional<std::string>(const std::string& folder)> id_of;
  // Whether a folder text names this folder: the same text, or the same folder by another path.
  std::function<bool(const std::string& folder)> is_here;
};

// The facts of the hub in the folder: its engine text and project, the registry's folders, and
// the id files of other folders as they are now.
OwnershipFacts ownership_facts(const std::filesystem::path& folder, const std::optional<std::string>& hub_id);

// The owner of each object, in order. Containers are judged first: a volume or network goes with
// the folder whose containers or registration hold its project.
std::vector<Ownership> judge_ownership(std::span<const LabelledObject> objects, const OwnershipFacts& facts);

// What the engine holds that concerns the hub in a folder.
struct HubSurvey {
  std::vector<EngineObject> own;        // containers first, then volumes, then networks
  std::vector<EngineObject> old_name;   // those of `own` made under an old name (folder = that name)
  std::vector<EngineObject> in_project_of_others;  // in this folder's project, another folder's (folder = its own)
  // Another folder that records this hub's id and holds objects that carry it, or is registered:
  // this folder is a copy of it.
  std::optional<std::string> copy_of;
  // The containers whose compose working folder is this folder, as the listing found them (the
  // rows list_deployment_containers would list); nothing when the engine was asked by filters only.
  std::optional<std::vector<PsRow>> folder_rows;
  // Those containers as their inspection describes them (image id, state, service and the listed
  // labels), when the listing told it of each: compose labels a container with its image's id.
  std::optional<std::vector<ContainerRecord>> folder_containers;
  // The name of every volume the engine holds, when one listing named them all.
  std::optional<std::vector<std::string>> volume_names;
};

struct OwnershipError {
  struct Unreadable {
    std::string why;  // the id file, and why it is no id
  };
  struct EngineUnanswered {
    std::string why;
  };
  struct ProjectTaken {
    std::string project;
    std::string other;  // the other folder, "" for another hub of unknown folder
  };
  struct CopyOfAnother {
    std::string other;
    std::string id_file;
  };
  std::variant<Unreadable, EngineUnanswered, ProjectTaken, CopyOfAnother> value;
  std::string message() const;
};

// Asks the engine what concerns the hub: what carries its id (the folder's when none is given) and
// what compose labelled with its project, judged by judge_ownership against the registry and the
// other folders' id files.
std::expected<HubSurvey, OwnershipError> survey_hub_objects(const std::filesystem::path& folder,
                                                            std::optional<std::string> hub_id = std::nullopt);

// The hub whose registration this folder's credentials are, when it is another: a registered folder
// that records the id this folder records (the hub this folder is a copy of, as the registry and the
// id files tell it without the engine), or, in a copy that became a hub of its own, the hub it was
// copied from while its credentials are a login it brought (holds_copied_login).
std::optional<std::string> registered_original(const std::filesystem::path& folder);

// Refuses a command that would change the hub's engine objects when the project holds another
// folder's (ProjectTaken) or, for one that makes objects (`makes_objects`), when this folder is a
// copy of another hub whose id it carries (CopyOfAnother).
std::expected<void, OwnershipError> check_hub_ownership(const std::filesystem::path& folder, const HubSurvey& survey,
                                                        bool makes_objects);

// What a command that only shows the hub says when what its project holds is another folder's;
// nothing otherwise.
std::optional<std::string> others_in_project_note(const std::filesystem::path& folder, const HubSurvey& survey);
// The same from the containers of the folder's project that a listing found outside this folder,
// judged by the rule without asking the engine again.
std::optional<std::string> others_in_project_note(const std::filesystem::path& folder,
                                                  std::span<const ContainerRecord> others);

}  // namespace zimbrel::core
