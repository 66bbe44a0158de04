#pragma once

// Which hub a folder is. The machine's registry says where each hub is: its row of the hub holds
// the hub's id and its folder as the file system knows it (device and inode) beside its path, and
// is found and changed by that id alone. A folder F whose id is X is, in this order:
//  - the hub, when it is the folder its record and X's row name (a link, a bind mount, a move on
//    one file system): record and row follow its path;
//  - a copy, when X's row (or record) names another folder that exists, holds X and is recorded as
//    that folder: it becomes a hub of its own, with its own id, project and network;
//  - the hub put back, when it stands at the very path the row (or, with no row, the record) names
//    and no other folder is named: record and row follow its new inode;
//  - a hub of an earlier release (an id and no record) whose id nothing carries and no row names:
//    it takes a new id as it is recorded, so that two copies of it never share one;
//  - otherwise undecided: nothing is changed, and the command says what the two cases are until a
//    command in the original's folder settles it or the user claims F as the hub.
//
// Settling a copy is ordered so that a stop at any instant leaves what the next command finishes:
// the copy's new record is written aside first (.zimbrel/hub-settling.json), then the compose
// file's mark and network, the id file and the registry row are made the copy's, and the record
// comes last. In the test build, ZIMBREL_TEST_KILL_AT=<step> kills the process (SIGKILL) right
// after that step; ZIMBREL_TEST_REGISTRY_WAIT_MS shortens the wait for the registry's lock. Steps:
//   copy-pending   the copy's new record is written aside
//   copy-id        the id file holds the copy's id
//   copy-compose   the compose file (and the profile's network) carry the copy's id
//   copy-row       a row of an earlier release at the copy's path is the copy's
//   copy-leftovers the original's restore record and login are set aside
//   copy-record    hub.json is the copy's record (the aside record is not yet removed)
//   move-record    a moved or put-back hub's hub.json names its new path and folder
//   move-row       its registry row follows it
//   adopt-row      a row of an earlier release is given the hub's id and folder
//
// A hub's id is held by one folder at a time, and its registry row is that hold: a folder takes it
// (under the registry's lock) only when the row's folder no longer holds the id as its own. A
// folder whose record names it, while its row names another folder holding the id, is a copy. A
// row in conflict (row_conflict.hpp) is never followed, adopted or taken a project from. A record
// written aside that this folder's settling did not write is set aside as hub-settling.json.foreign.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bringup/hub_ownership.hpp"
#include "core/state/hub_record.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

// What a folder is, as its files tell it without the engine.
enum class HubStanding {
  Unmarked,    // no id and no record: nothing was made for it yet
  Own,         // its record names this folder, by the path it records
  Aliased,     // its record names this folder, which the recorded path still reaches by another way
  Moved,       // its record names this folder, which the recorded path no longer reaches
  Copy,        // its record names another folder
  Unrecorded,  // an id and no record: made by an earlier release
  Disagreeing, // its record names this folder, and its id file holds another id
  Settling,    // a copy whose settling was cut short (its new record is written aside)
};

struct FolderStanding {
  HubStanding standing = HubStanding::Unmarked;
  std::optional<HubRecord> record;  // the record as the folder holds it
  std::optional<std::string> id;    // the id file's id
  bool row_disagrees = false;       // the registry's row of the hub names another path or folder
  // Neither id file is there, and the compose file carries this one hub's mark.
  std::optional<std::string> compose_mark;
  // A record aside is there that this folder's settling did not write.
  bool foreign_aside = false;
};

// The folder's standing, as its files and the registry's row tell it; why, naming the file, when
// its record or id file cannot be read.
std::expected<FolderStanding, std::string> folder_standing(const std::filesystem::path& folder);

// Whether settle_hub_identity has something to do for that standing.
bool needs_settling(const FolderStanding& standing);

// What settling asks of the world, so that tests can stand in for the engine, the registry and the
// generator.
struct IdentityWorld {
  // What the engine holds that carries the mark.
  std::function<std::expected<std::vector<LabelledObject>, std::string>(const std::string& hub_id)> marked_objects;
  // Whether the engine or the registry holds anything of that compose project.
  std::function<std::expected<bool, std::string>(const std::string& project)> project_taken;
  // Marks the folder's compose file with the id, giving the stack a network of its own; answers the
  // network's new name, when it has one.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::filesystem::path& folder,
                                                                      const std::string& hub_id)>
      remark;
  // Registered folders, for a hub made before records whose objects name no folder.
  std::function<std::vector<std::string>()> registered_folders;
  // "docker" or "podman": the engine a record made now names.
  std::function<std::string()> engine;
  platform::RandomSource* random = nullptr;
};
IdentityWorld system_identity_world();

struct HubSettling {
  std::optional<HubRecord> record;  // the folder's record as it stands now; nothing while it is unmarked
  std::vector<std::string> notes;   // what was found and done, said once
  // Which hub the folder is was not decided, and nothing was changed: a command that would change
  // the engine refuses. The note says what the two cases are.
  bool undecided = false;
};

// Under the hub's hold: writes the id file again from the record of the same folder, makes the
// record and the registry's row follow a moved or put-back hub, makes a copy a hub of its own,
// finishes a copy's settling that was cut short, and records a hub made by an earlier release.
// `claimed`: the user said this folder is the hub, which settles a folder the evidence leaves
// undecided. Refuses, changing nothing, when the engine cannot be asked what it must be asked.
std::expected<HubSettling, std::string> settle_hub_identity(const std::filesystem::path& folder,
                                                           const IdentityWorld& world = system_identity_world(),
                                                           bool claimed = false);

// Under the hub's hold, for a command that writes the compose file again: a folder without either
// id file whose compose file carries the mark of a hub that another folder holds as its own is a
// copy of that hub, and becomes a hub of its own (its own id, project and network). Nothing to do
// (no record) otherwise.
std::expected<HubSettling, std::string> settle_unmarked_copy(const std::filesystem::path& folder,
                                                            const IdentityWorld& world = system_identity_world());

// Why no command may act on the hub in the folder: a registry row that carries its id, or names it
// by device and inode, is in conflict (row_conflict.hpp), saying which row to forget.
std::optional<std::string> row_conflict_at(const std::filesystem::path& folder);

// When the folder was taken as its hub put back (the folder at its registered path, while the one
// the hub was made in was not found) and the user has not said that it is: what a removal there
// says first, naming both cases. The guess is kept in .zimbrel/put-back until answered.
std::optional<std::string> unanswered_put_back(const std::filesystem::path& folder);

// Under the hub's hold: the user said the folder is the hub. Refused, changing nothing, when the
// hub's registration does not name this folder.
std::expected<void, std::string> answer_put_back(const std::filesystem::path& folder);

// Why a compose run that changes things must not run in the folder: a copy's settling not finished,
// or a compose file that carries another hub's mark than the folder's id file and record; nothing
// when they agree.
std::optional<std::string> identity_disagreement(const std::filesystem::path& folder);

// The record of a hub made now in the folder, with the id its files carry.
HubRecord new_hub_record(const std::filesystem::path& folder, const std::string& hub_id, const std::string& engine);

}  // namespace zimbrel::core
