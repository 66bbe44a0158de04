#pragma once

// The engine objects of a hub: the containers, volumes and networks that carry its mark (and, for
// a hub made before marks, those compose labelled with its project and folder), the removal that
// goes by them, and the objects of another project that a new hub's project name would take over.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core {

// The deadline of each engine removal: containers are given their stop grace first.
inline constexpr std::chrono::seconds kObjectRemovalDeadline{120};

struct EngineObject {
  enum class Kind { Container, Volume, Network };
  Kind kind = Kind::Container;
  std::string name;
  std::string project;  // compose's project label; "" without one
  std::string folder;   // the folder it belongs to, when known (compose's working-folder label, or the program's own)
  std::string why;      // why a removal left it; "" otherwise
  std::string mark{};   // the hub id it carries; "" without one
  bool operator==(const EngineObject&) const = default;
};

// "the container X", "the volume X", "the network X", then " (why)" when there is a reason.
std::string engine_object_text(const EngineObject& object);

// What the engine holds of the hub in the folder, containers first, then volumes, then networks:
// what is the hub's own by the rule of hub_ownership, for `hub_id` (the folder's mark when absent).
std::expected<std::vector<EngineObject>, std::string> list_hub_objects(const std::filesystem::path& folder,
                                                                       std::optional<std::string> hub_id = std::nullopt);

// "the volume X, made in /old/folder" (or "made as the project p") for each object made under an
// old name of the folder.
std::vector<std::string> old_name_texts(const std::vector<EngineObject>& objects);

struct HubObjectsRemovalError {
  bool stack_taken_down = false;  // compose down ran; what is named stayed behind
  std::string message;
};

// Refuses when the folder's project holds another folder's objects (hub_ownership); else takes the
// stack down with its volumes (compose down --volumes --remove-orphans), removes every other
// object that is the hub's own (made under the folder's old name, the restore's safety copies, a
// job or copy container left behind), then asks the engine again. Fails when compose fails, or
// when something of the hub is still there, naming each object and why it stayed. Answers the
// objects it removed that were made under an old name of the folder (their folder: that name).
std::expected<std::vector<EngineObject>, HubObjectsRemovalError> remove_hub_objects(const std::filesystem::path& folder);

// The containers, volumes and networks compose labelled with `project` that are not the hub's:
// they carry another mark, or this one and another folder, or (volumes) none, or (containers) none
// and another folder, or (networks) none while a container of the project is there.
std::expected<std::vector<EngineObject>, std::string> foreign_project_objects(
    std::string_view project, const std::optional<std::string>& hub_id, std::string_view folder_text);

}  // namespace zimbrel::core
