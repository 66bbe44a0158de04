#include "core/bringup/hub_identity.hpp"

#include <dirent.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/bringup/copy_leftovers.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/driver.hpp"
#include "core/kill_point.hpp"
#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "core/state/row_conflict.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

using Kind = EngineObject::Kind;

// The project most of the objects carry, containers counted before volumes and networks.
std::string commonest_project(std::span<const LabelledObject> objects,
                              const std::function<bool(const LabelledObject&)>& counted) {
  for (const bool containers : {true, false}) {
    std::map<std::string, int> counts;
    for (const auto& o : objects)
      if ((o.kind == Kind::Container) == containers && counted(o))
        if (std::string project = object_label(o, kComposeProjectLabel); !project.empty()) ++counts[project];
    if (counts.empty()) continue;
    return std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; })->first;
  }
  return {};
}

// "the compose project `p` holds the containers a, b, the volumes c and the networks d".
std::string objects_text(std::span<const LabelledObject> objects) {
  std::map<std::string, std::vector<std::string>> by_project;
  for (const auto& o : objects) {
    // The stack's objects; a run the program made for the moment is none of them.
    if (object_label(o, kComposeProjectLabel).empty()) continue;
    const char* kind = o.kind == Kind::Container ? "containers" : o.kind == Kind::Volume ? "volumes" : "networks";
    by_project[object_label(o, kComposeProjectLabel)].push_back(fmt::format("{} {}", kind, o.name));
  }
  std::vector<std::string> parts;
  for (const auto& [project, names] : by_project) {
    std::vector<std::string> kinds;
    for (const char* kind : {"containers", "volumes", "networks"}) {
      std::vector<std::string> of_kind;
      for (const auto& name : names)
        if (name.starts_with(kind)) of_kind.push_back(name.substr(std::string_view(kind).size() + 1));
      if (!of_kind.empty()) kinds.push_back(fmt::format("the {} {}", kind, fmt::join(of_kind, ", ")));
    }
    parts.push_back(fmt::format("the compose project `{}` holds {}", project, fmt::join(kinds, "; ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::expected<void, std::string> write_id(const fs::path& folder, const std::string& id) {
  if (auto written = write_deployment_file(folder, kHubMarkFile, id + "\n"); !written)
    return std::unexpected(fmt::format("{}: {}", (folder / kHubMarkFile).string(), written.error().message()));
  return {};
}

std::expected<void, std::string> write_record(const fs::path& folder, const HubRecord& record) {
  if (auto written = write_hub_record(folder, record); !written)
    return std::unexpected(fmt::format("{}: {}", (folder / kHubRecordFile).string(), written.error().message()));
  return {};
}

constexpr std::string_view kSettlingFile = ".zimbrel/hub-settling.json";
// Entries of a parent folder looked through for a hub's folder moved within it.
constexpr std::size_t kBesideLimit = 4096;

std::chrono::milliseconds registry_wait() {
#ifdef ZIMBREL_TEST_HOOKS
  if (const auto at = platform::system_environment().get("ZIMBREL_TEST_REGISTRY_WAIT_MS"))
    if (const long ms = std::strtol(at->c_str(), nullptr, 10); ms > 0) return std::chrono::milliseconds(ms);
#endif
  return kRegistryLockWait;
}

// The record written aside in the folder, as it reads; nothing when none is there or it reads as none.
std::optional<HubRecord> aside_record(const fs::path& folder) {
  auto text = platform::read_text_file(folder / kSettlingFile, 16 * 1024);
  if (!text) return std::nullopt;
  auto record = hub_record_from_text(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The copy's new record, written aside while its settling is under way: believed only when it was
// written for this folder (its device and inode) and carries the id that the folder's id file, or
// without one its compose file's mark, already holds (the id file is written before it).
std::optional<HubRecord> settling_record(const fs::path& folder) {
  auto record = aside_record(folder);
  if (!record || folder_identity(folder) != record->folder) return std::nullopt;
  if (auto mark = read_hub_mark(folder)) {
    if (*mark != record->id) return std::nullopt;
  } else {
    auto marks = compose_file_marks(folder);
    if (!marks || marks->size() != 1 || *marks->begin() != record->id) return std::nullopt;
  }
  return record;
}

// A record aside that this folder's settling did not write is moved aside, never believed nor
// deleted; answers what is said of it.
std::optional<std::string> set_aside_foreign_settling(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / kSettlingFile, ec)) || settling_record(folder)) return std::nullopt;
  fs::path to = folder / (std::string(kSettlingFile) + ".foreign");
  for (int n = 1; fs::exists(fs::symlink_status(to, ec)) && n < 1000; ++n)
    to = folder / fmt::format("{}.foreign.{}", kSettlingFile, n);
  fs::rename(folder / kSettlingFile, to, ec);
  if (ec)
    return fmt::format("{} was not written by this hub's own settling and could not be set aside ({}): it is not "
                       "believed.",
                       (folder / kSettlingFile).string(), ec.message());
  return fmt::format("{} was not written by this hub's own settling (it is not for this folder, or carries an id that "
                     "neither its id file nor its compose file holds): it was not believed, and was set aside as {}.",
                     (folder / kSettlingFile).string(), to.string());
}

// A put-back is a guess: the folder at the registered path was taken as the hub, and the folder it
// was made in may stand elsewhere. Until the user answers, commands that remove ask first.
constexpr std::string_view kPutBackFile = ".zimbrel/put-back";

void mark_put_back(const fs::path& folder, const std::string& made_in) {
  (void)write_deployment_file(folder, kPutBackFile, made_in + "\n");
}

void drop_settling_record(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kSettlingFile, ignored);
}

// Whether the folder holds hub `id` as its own: its record names it, with that id, and its id file
// holds that id or is missing.
bool holds_as_own(const fs::path& other, const std::string& id) {
  const auto record = own_hub_record(other);
  if (!record || record->id != id) return false;
  const auto mark = read_hub_mark(other);
  return !mark || *mark == id;
}

struct RowOutcome {
  bool followed = false;           // the row was changed to name the hub where it is
  std::optional<std::string> why;  // why the row could not be changed
  std::optional<std::string> refused;  // the hold was taken by another folder meanwhile
};

// The other folder that holds the row's hold: the row's folder by its device and inode where it is
// found (at its path or beside it), else the folder at its path, when that is not `folder` and
// holds the row's id as its own.
std::optional<fs::path> held_elsewhere(const DeploymentRecord& row, const fs::path& folder) {
  if (!row.hub_id || row.path.empty()) return std::nullopt;
  std::optional<fs::path> at;
  if (row.device && row.inode) at = folder_near(row.path, FolderIdentity{*row.device, *row.inode});
  if (!at) at = fs::path(row.path);
  if (same_folder(*at, folder) || !holds_as_own(*at, *row.hub_id)) return std::nullopt;
  return at;
}

// Under the registry's lock: the row of the hub (or the earlier release's row that `adopt`
// accepts) made to name the record's path and folder. A hub without a row is given none. With
// `folder`, the row is taken only while no other folder holds it: of two folders at once, one wins.
RowOutcome put_row(const HubRecord& record, const std::function<bool(const DeploymentRecord&)>& adopt,
                   const std::optional<fs::path>& folder = std::nullopt) {
  RowOutcome outcome;
  auto changed = update_registry(
      [&](RegistryFile& registry) {
        DeploymentRecord* row = registry_row_of_hub(registry, record.id);
        if (row != nullptr && folder)
          if (auto other = held_elsewhere(*row, *folder)) {
            outcome.refused = other->string();
            return false;
          }
        if (row == nullptr && adopt)
          for (auto& r : registry.deployments)
            if (!r.hub_id && r.kind == deployment_kind_text(DeploymentKind::Hub) && adopt(r)) {
              row = &r;
              break;
            }
        if (row == nullptr) return false;
        if (row->hub_id == record.id && row->path == record.path && row->device == record.folder.device &&
            row->inode == record.folder.inode)
          return false;
        row->hub_id = record.id;
        row->path = record.path;
        row->device = record.folder.device;
        row->inode = record.folder.inode;
        return true;
      },
      platform::system_environment(), platform::system_random(), registry_wait());
  if (!changed) outcome.why = changed.error().message();
  else outcome.followed = *changed;
  return outcome;
}

// What is said when another folder took the hub's hold first.
std::string hold_taken_text(const fs::path& folder, const std::string& other) {
  return fmt::format("Another folder, {}, holds this hub's registration as the hub now (it took it first): {} is not "
                     "that hub, and nothing was changed. The next command here makes it a hub of its own, as a copy.",
                     other, engine_folder_text(folder));
}

// An earlier release's row (no hub id) that names the hub: at its path stands the folder its
// record names, holding that id.
bool adoptable_row(const DeploymentRecord& row, const std::string& id) {
  return !row.hub_id && !row.path.empty() && holds_as_own(row.path, id);
}

// The registry's row of the hub, or the earlier release's row that names it.
std::optional<DeploymentRecord> row_of(const std::vector<DeploymentRecord>& rows, const std::string& id) {
  if (const auto* row = registry_row_of_hub(std::span(rows), id)) return *row;
  for (const auto& row : rows)
    if (row.kind == deployment_kind_text(DeploymentKind::Hub) && adoptable_row(row, id)) return row;
  return std::nullopt;
}

bool row_agrees(const DeploymentRecord& row, const HubRecord& record) {
  return row.hub_id == record.id && row.path == record.path && row.device == record.folder.device &&
         row.inode == record.folder.inode;
}

// Finishes a copy's settling from its new record: the id file, the compose file's mark and
// network and a row that names the copy's path are made the copy's, and the record comes last.
std::expected<HubSettling, std::string> finish_copy(const fs::path& folder, const HubRecord& record,
                                                    const std::string& original_path, const std::string& touched,
                                                    const IdentityWorld& world) {
  if (auto written = write_id(folder, record.id); !written)
    return std::unexpected(fmt::format("this folder is a copy of the hub in {}, and it could not be made a hub of its "
                                       "own: {}. Nothing of that hub's was touched, and the next command tries again.",
                                       original_path, written.error()));
  kill_point("copy-id");
  auto remarked = world.remark(folder, record.id);
  if (!remarked)
    return std::unexpected(fmt::format(
        "this folder is a copy of the hub in {}, and its compose file could not be marked with an id of its own: "
        "{}. Nothing of that hub's was touched, and the next command tries again.",
        original_path, remarked.error()));
  kill_point("copy-compose");
  const RowOutcome row = put_row(record, [&](const DeploymentRecord& r) { return r.path == record.path; });
  if (row.why)
    return std::unexpected(fmt::format(
        "this folder is a copy of the hub in {}, and the list of deployments could not be set right: {}. Nothing of "
        "that hub's was touched, and the next command finishes settling it.",
        original_path, *row.why));
  kill_point("copy-row");
  // What the copy brought of the original's is set aside before its record says it is settled: a
  // stop half-way is finished by the next command.
  HubRecord original;
  original.path = original_path;
  auto leftovers = drop_copied_leftovers(folder, original);
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));
  kill_point("copy-leftovers");
  if (auto written = write_record(folder, record); !written)
    return std::unexpected(fmt::format("this folder is a copy of the hub in {}, and it could not be made a hub of its "
                                       "own: {}. Nothing of that hub's was touched, and the next command tries again.",
                                       original_path, written.error()));
  kill_point("copy-record");
  drop_settling_record(folder);
  std::error_code no_mark;
  fs::remove(folder / kPutBackFile, no_mark);
  HubSettling settled;
  settled.record = record;
  settled.notes.push_back(fmt::format(
      "This folder is a copy of the hub in {}: it is now a hub of its own, with its own id, the compose project `{}`{}. "
      "{}.",
      original_path, record.project, *remarked ? fmt::format(" and the network `{}`", **remarked) : std::string(),
      touched));
  settled.notes.insert(settled.notes.end(), leftovers->begin(), leftovers->end());
  return settled;
}

// Makes a copy a hub of its own: its own id and project, then its compose file marked with the id.
std::expected<HubSettling, std::string> make_own_hub(const fs::path& folder, const HubRecord& original,
                                                     const std::optional<std::string>& id_before,
                                                     std::span<const LabelledObject> originals_objects,
                                                     const IdentityWorld& world) {
  const std::string folder_text = engine_folder_text(folder);
  const auto identity = folder_identity(folder);
  if (!identity) return std::unexpected(fmt::format("{} could not be looked at", folder_text));
  const std::string base = compose_project_name(folder_text);
  if (base.empty())
    return std::unexpected(fmt::format(
        "this folder is a copy of the hub in {}, and its name gives no compose project name of its own: rename it "
        "to a name with an ASCII letter or digit. Nothing was changed.",
        original.path));
  const std::string id = new_hub_id(world.random ? *world.random : platform::system_random());
  std::string project = base;
  bool taken = project == original.project;
  if (!taken) {
    auto asked = world.project_taken(project);
    if (!asked) return std::unexpected(fmt::format("Docker could not be asked which projects it holds: {}", asked.error()));
    taken = *asked;
  }
  if (taken) project = fmt::format("{}-{}", base, id.substr(0, 8));
  HubRecord record{id, *identity, folder_text, project, original.engine, original.id, original.path};
  // A copy of a copy names the hub the credentials came from.
  if (original.copied_from_id) {
    record.copied_from_id = original.copied_from_id;
    record.copied_from_path = original.copied_from_path;
  }
  // The id file first: the record aside is believed only with the id the folder already holds.
  if (auto written = write_id(folder, record.id); !written)
    return std::unexpected(fmt::format("this folder is a copy of the hub in {}, and it could not be made a hub of its "
                                       "own: {}. Nothing was changed.",
                                       original.path, written.error()));
  if (auto written = write_deployment_file(folder, kSettlingFile, hub_record_text(record)); !written) {
    std::error_code ignored;
    if (id_before) (void)write_id(folder, *id_before);
    else fs::remove(folder / kHubMarkFile, ignored);
    return std::unexpected(fmt::format("this folder is a copy of the hub in {}, and {} could not be written: {}. Nothing "
                                       "was changed.",
                                       original.path, (folder / kSettlingFile).string(), written.error().message()));
  }
  kill_point("copy-pending");
  std::string touched = "Nothing of that hub's was touched";
  if (const std::string held = objects_text(originals_objects); !held.empty()) touched += fmt::format(" ({})", held);
  auto settled = finish_copy(folder, record, original.path, touched, world);
  // A first settling that fails before the record is written is undone: the next command begins
  // it again, and a compose file marked meanwhile is refused until then.
  if (!settled && own_hub_record(folder) != record) {
    std::error_code ignored;
    if (id_before) (void)write_id(folder, *id_before);
    else fs::remove(folder / kHubMarkFile, ignored);
    drop_settling_record(folder);
  }
  return settled;
}

// What is said when the evidence does not decide which hub the folder is.
std::string undecided_text(const fs::path& folder, const HubRecord& record, const std::string& named_path,
                           std::span<const LabelledObject> objects) {
  const std::string held = objects_text(objects);
  return fmt::format(
      "Which hub {3} is cannot be told: the hub it records was made in {0}{1}, and that folder is not there "
      "any more or no longer holds it. Either that hub was moved elsewhere and has not been reached since (then this "
      "folder is a copy of it, and becomes a hub of its own), or this folder is that hub, carried here from another "
      "disk or across mounts. {2}. Nothing was removed, stopped or made. Run any zimbrel command in the hub's own "
      "folder to settle it; if this folder is the hub, say so with `zimbrel hub regenerate --yes` here.",
      record.path, named_path != record.path ? fmt::format(" and is registered at {}", named_path) : std::string(),
      held.empty() ? std::string("Docker holds nothing that carries its id")
                   : fmt::format("What carries its id: {}", held),
      engine_folder_text(folder));
}

// How a folder takes a hub's hold: by being its folder (a move), as a guess (a put-back, which the
// removals ask about until the user answers), or by the user's answer.
enum class Taking { moved, guessed, answered };

// The hub in this folder: its record and row follow its path and folder, unless another folder
// took the row first.
std::expected<HubSettling, std::string> follow_here(const fs::path& folder, HubRecord record, std::string note,
                                                    const std::function<bool(const DeploymentRecord&)>& adopt,
                                                    Taking taking = Taking::moved) {
  HubSettling settled;
  const std::string old_path = record.path;
  record.path = engine_folder_text(folder);
  record.folder = folder_identity(folder).value_or(record.folder);
  // The guess is recorded before the hold is taken: a stop between leaves the question, not the answer.
  if (taking == Taking::guessed) mark_put_back(folder, old_path);
  if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
  kill_point("move-record");
  if (read_hub_mark(folder) != record.id)
    if (auto written = write_id(folder, record.id); !written) return std::unexpected(written.error());
  const RowOutcome row = put_row(record, adopt, folder);
  if (row.refused) return std::unexpected(hold_taken_text(folder, *row.refused));
  if (taking == Taking::answered) {
    std::error_code ignored;
    fs::remove(folder / kPutBackFile, ignored);
  }
  if (row.why) {
    settled.notes.push_back(fmt::format("{}; its registration could not follow it yet: {}. The next command sets it right.",
                                        note, *row.why));
  } else {
    kill_point("move-row");
    if (!note.empty()) settled.notes.push_back(note + (row.followed ? "; its registration follows it." : "."));
  }
  settled.record = std::move(record);
  return settled;
}

// Why the row of the hub cannot be trusted by this folder's settling: a row in conflict, unless it
// is this folder's own hold (this folder, by its path or by its device and inode, holding its id as
// its own) and no other row names the id.
std::optional<std::string> distrusted(const std::vector<DeploymentRecord>& rows, const DeploymentRecord& row,
                                      const fs::path& folder, FolderIdentity identity) {
  if (!row.hub_id) return std::nullopt;
  const bool twice = std::ranges::any_of(rows, [&](const DeploymentRecord& r) { return r.id != row.id && r.hub_id == row.hub_id; });
  const bool here = same_folder(row.path, folder) || (row.device == identity.device && row.inode == identity.inode);
  if (!twice && here && holds_as_own(folder, *row.hub_id)) return std::nullopt;
  auto conflict = hub_row_conflict(rows, row);
  if (!conflict) return std::nullopt;
  std::vector<std::string> forget;
  for (const auto& name : rows_to_forget(rows, row, folder)) forget.push_back(fmt::format("`zimbrel forget {}`", name));
  return fmt::format("{} That row is in conflict and cannot be trusted, so nothing was done through it. {} removes what "
                     "is wrong; "
                     "`zimbrel list` shows the rows.",
                     *conflict, fmt::join(forget, " or "));
}

}  // namespace

HubRecord new_hub_record(const fs::path& folder, const std::string& hub_id, const std::string& engine) {
  const std::string folder_text = engine_folder_text(folder);
  return HubRecord{hub_id, folder_identity(folder).value_or(FolderIdentity{}), folder_text,
                   compose_project_name(folder_text), engine, std::nullopt, std::nullopt};
}

std::expected<FolderStanding, std::string> folder_standing(const fs::path& folder) {
  auto record = read_hub_record(folder);
  if (!record) return std::unexpected(std::move(record.error()));
  auto id = read_hub_mark_strict(folder);
  if (!id) return std::unexpected(std::move(id.error()));
  FolderStanding standing{HubStanding::Unmarked, std::move(*record), std::move(*id), false, std::nullopt, false};
  const auto identity = folder_identity(folder);
  if (const auto aside = settling_record(folder); aside && identity && aside->folder == *identity) {
    standing.standing = HubStanding::Settling;
    return standing;
  }
  std::error_code ec;
  standing.foreign_aside = fs::exists(fs::symlink_status(folder / kSettlingFile, ec));
  if (!standing.record) {
    standing.standing = standing.id ? HubStanding::Unrecorded : HubStanding::Unmarked;
    if (!standing.id)
      if (auto marks = compose_file_marks(folder); marks && marks->size() == 1) standing.compose_mark = *marks->begin();
    return standing;
  }
  const HubRecord& recorded = *standing.record;
  if (!identity || *identity != recorded.folder) {
    standing.standing = HubStanding::Copy;
    return standing;
  }
  if (standing.id && *standing.id != recorded.id) {
    standing.standing = HubStanding::Disagreeing;
    return standing;
  }
  if (engine_folder_text(folder) == recorded.path) standing.standing = HubStanding::Own;
  else if (folder_identity(recorded.path) == identity) standing.standing = HubStanding::Aliased;
  else standing.standing = HubStanding::Moved;
  if (const auto row = row_of(read_registry_records(), recorded.id))
    standing.row_disagrees = !row_agrees(*row, recorded) || row->project != recorded.project;
  return standing;
}

bool needs_settling(const FolderStanding& standing) {
  if (standing.foreign_aside) return true;
  switch (standing.standing) {
    case HubStanding::Unmarked: return standing.compose_mark.has_value();
    case HubStanding::Own:
    case HubStanding::Aliased: return !standing.id || standing.row_disagrees;
    case HubStanding::Moved:
    case HubStanding::Copy:
    case HubStanding::Unrecorded:
    case HubStanding::Disagreeing:
    case HubStanding::Settling: return true;
  }
  return true;
}

namespace {

std::expected<HubSettling, std::string> settle_folder(const fs::path& folder, const IdentityWorld& world, bool claimed);

}  // namespace

std::expected<HubSettling, std::string> settle_hub_identity(const fs::path& folder, const IdentityWorld& world,
                                                           bool claimed) {
  // A record aside that this folder's settling did not write is not believed, and is set aside.
  const std::optional<std::string> foreign = set_aside_foreign_settling(folder);
  auto settled = settle_folder(folder, world, claimed);
  if (foreign) {
    if (settled) settled->notes.insert(settled->notes.begin(), *foreign);
    else settled.error() = *foreign + " " + settled.error();
  }
  return settled;
}

namespace {

std::expected<HubSettling, std::string> settle_folder(const fs::path& folder, const IdentityWorld& world, bool claimed) {
  auto read = folder_standing(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  FolderStanding& standing = *read;
  const std::string folder_text = engine_folder_text(folder);
  const auto identity = folder_identity(folder);
  if (!identity) return std::unexpected(fmt::format("{} could not be looked at", folder_text));
  const auto here = [&](const LabelledObject& o) {
    const std::string named = object_folder(o);
    return !named.empty() && same_folder(named, folder);
  };
  const std::vector<DeploymentRecord> rows = read_registry_records();
  HubSettling restored;
  // No row in conflict is adopted, followed or taken a project from. A folder whose own files
  // disagree on its id is set right from its own files first.
  if (standing.standing != HubStanding::Disagreeing && standing.standing != HubStanding::Settling) {
    const std::optional<std::string> focus = standing.record ? std::optional(standing.record->id)
                                             : standing.id   ? standing.id
                                                             : standing.compose_mark;
    if (focus)
      if (const auto* row = registry_row_of_hub(std::span(rows), *focus))
        if (auto why = distrusted(rows, *row, folder, *identity)) return std::unexpected(std::move(*why));
  }
  switch (standing.standing) {
    case HubStanding::Unmarked: {
      // Both id files deleted: the hub is the one its compose file names only when what carries
      // that id was made in this very folder, or its row names this folder. A copy's compose file
      // names its original, which it is not: it stays unmarked, and no compose run is made.
      if (!standing.compose_mark) return HubSettling{};
      const std::string& mark = *standing.compose_mark;
      auto objects = world.marked_objects(mark);
      if (!objects)
        return std::unexpected(fmt::format("Docker could not be asked what carries the id {}: {}", mark, objects.error()));
      const auto* row = registry_row_of_hub(std::span(rows), mark);
      const bool own = std::ranges::any_of(*objects, here) ||
                       (row && row->device == identity->device && row->inode == identity->inode);
      if (!own) return HubSettling{};
      if (auto written = write_id(folder, mark); !written) return std::unexpected(written.error());
      restored.notes.push_back(fmt::format(
          "This hub's id file {} and record {} were missing: its compose file and {} carry the id {}, which was "
          "written back.",
          (folder / kHubMarkFile).string(), (folder / kHubRecordFile).string(),
          objects->empty() ? "its registration" : "its containers and volumes", mark));
      standing.id = mark;
      break;
    }
    case HubStanding::Settling: {
      // A copy's settling was cut short: it is finished from the record written aside.
      const HubRecord aside = *settling_record(folder);
      return finish_copy(folder, aside, aside.copied_from_path.value_or("another folder"),
                         "Nothing of that hub's was touched", world);
    }
    case HubStanding::Disagreeing: {
      // The id file and the record of this very folder name two ids: what the engine holds of this
      // folder, or else what its compose file carries, says which is the hub's.
      const HubRecord& recorded = *standing.record;
      const std::string& in_file = *standing.id;
      auto by_record = world.marked_objects(recorded.id);
      auto by_file = world.marked_objects(in_file);
      if (!by_record || !by_file)
        return std::unexpected(fmt::format(
            "{} records the id {}, and the hub's record {} the id {}, and Docker could not be asked which of the two "
            "this hub's containers and volumes carry: {}. Nothing was changed.",
            (folder / kHubMarkFile).string(), in_file, (folder / kHubRecordFile).string(), recorded.id,
            !by_record ? by_record.error() : by_file.error()));
      const bool record_here = std::ranges::any_of(*by_record, here);
      const bool file_here = std::ranges::any_of(*by_file, here);
      std::set<std::string> marks;
      if (auto read_marks = compose_file_marks(folder)) marks = *read_marks;
      const bool record_wins = record_here != file_here ? record_here : marks.contains(recorded.id) != marks.contains(in_file)
                                                                            ? marks.contains(recorded.id)
                                                                            : false;
      const bool file_wins = record_here != file_here ? file_here : marks.contains(recorded.id) != marks.contains(in_file)
                                                                        ? marks.contains(in_file)
                                                                        : false;
      if (!record_wins && !file_wins)
        return std::unexpected(fmt::format(
            "{} records the id {}, and the hub's record {} the id {}; neither what Docker holds of this folder nor its "
            "compose file tells which is this hub's, so nothing was changed. Put the hub's id back in {}.",
            (folder / kHubMarkFile).string(), in_file, (folder / kHubRecordFile).string(), recorded.id,
            (folder / kHubMarkFile).string()));
      HubSettling settled;
      HubRecord record = recorded;
      if (record_wins) {
        if (auto written = write_id(folder, record.id); !written) return std::unexpected(written.error());
        settled.notes.push_back(fmt::format(
            "{} held the id {}, which is not this hub's: its record {} and {} carry {}. The id file was written again.",
            (folder / kHubMarkFile).string(), in_file, (folder / kHubRecordFile).string(),
            record_here ? "its containers and volumes" : "its compose file", record.id));
      } else {
        record.id = in_file;
        if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
        settled.notes.push_back(fmt::format(
            "{} named the id {}, which is not this hub's: its id file and {} carry {}. The record was written again.",
            (folder / kHubRecordFile).string(), recorded.id, file_here ? "its containers and volumes" : "its compose file",
            in_file));
      }
      settled.record = std::move(record);
      return settled;
    }
    case HubStanding::Own:
    case HubStanding::Aliased:
    case HubStanding::Moved: {
      HubSettling settled;
      HubRecord record = *standing.record;
      if (!standing.id) {
        if (auto written = write_id(folder, record.id); !written) return std::unexpected(written.error());
        settled.notes.push_back(fmt::format("This hub's id file {} was missing: it was written again from its record {}.",
                                            (folder / kHubMarkFile).string(), (folder / kHubRecordFile).string()));
      }
      const auto row = row_of(rows, record.id);
      // The hold is another folder's: this one is a copy, whichever was reached first.
      if (row)
        if (const auto other = held_elsewhere(*row, folder)) {
          auto objects = world.marked_objects(record.id);
          if (!objects)
            return std::unexpected(fmt::format(
                "this folder is a copy of the hub in {}, and Docker could not be asked what that hub holds: {}. "
                "Nothing was changed.",
                other->string(), objects.error()));
          std::vector<LabelledObject> theirs;
          for (const auto& o : *objects)
            if (!here(o)) theirs.push_back(o);
          auto copied = make_own_hub(folder, own_hub_record(*other).value_or(record), standing.id, theirs, world);
          if (copied)
            copied->notes.insert(copied->notes.begin(),
                                 fmt::format("This folder's record names it as the hub, but the hub's registration is "
                                             "held by {}, which holds its id as its own.",
                                             other->string()));
          return copied;
        }
      // A project edited in the record: the row and the hub's objects say which is the hub's.
      if (row && row->project != record.project) {
        auto objects = world.marked_objects(record.id);
        if (!objects)
          return std::unexpected(fmt::format(
              "{} names the compose project `{}`, and the hub was registered with `{}`; Docker could not be asked "
              "which of the two holds its containers: {}. Nothing was changed.",
              (folder / kHubRecordFile).string(), record.project, row->project, objects.error()));
        std::string carried = commonest_project(*objects, here);
        if (carried.empty() && objects->empty()) carried = row->project;
        if (!carried.empty() && carried != record.project) {
          settled.notes.push_back(
              objects->empty()
                  ? fmt::format("{} named the compose project `{}`, but this hub was registered with `{}`, and Docker "
                                "holds nothing of either: the record names `{}` again.",
                                (folder / kHubRecordFile).string(), record.project, carried, carried)
                  : fmt::format("{} named the compose project `{}`, but this hub's containers and volumes are in `{}`, "
                                "as it was registered: the record names it again.",
                                (folder / kHubRecordFile).string(), record.project, carried));
          record.project = carried;
          if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
        }
      }
      std::string note;
      if (standing.standing == HubStanding::Moved) {
        const auto there = folder_identity(record.path);
        note = there && *there != *identity
                   ? fmt::format("This hub's record named the path {}, which is another folder; {} names this one again",
                                 record.path, (folder / kHubRecordFile).string())
                   : fmt::format("This hub was moved from {}", record.path);
      }
      const std::string old_path = record.path;
      // An earlier release's row at the path the hub was last reached by, where nothing else stands.
      const auto adopt = [&](const DeploymentRecord& r) {
        // An earlier release's row of another project is another hub's.
        if (!r.project.empty() && r.project != record.project) return false;
        if (r.path == folder_text) return true;
        if (r.path != old_path) return false;
        const auto at = folder_identity(old_path);
        return !at || *at == *identity;
      };
      if (standing.standing == HubStanding::Own || standing.standing == HubStanding::Aliased) {
        if (!row || !row_agrees(*row, record)) {
          const RowOutcome followed = put_row(record, adopt, folder);
          if (followed.refused) return std::unexpected(hold_taken_text(folder, *followed.refused));
          if (followed.why)
            settled.notes.push_back(fmt::format("This hub's registration could not be set right: {}", *followed.why));
          else
            kill_point("adopt-row");
        }
        settled.record = std::move(record);
        return settled;
      }
      auto followed = follow_here(folder, std::move(record), note, adopt);
      if (followed) followed->notes.insert(followed->notes.begin(), settled.notes.begin(), settled.notes.end());
      return followed;
    }
    case HubStanding::Copy: {
      const HubRecord& recorded = *standing.record;
      const std::string id = standing.id.value_or(recorded.id);
      if (id != recorded.id) {
        // Another hub's record put into a hub whose id file says otherwise: what carries the id
        // file's id says whether this folder is that hub.
        auto objects = world.marked_objects(id);
        if (!objects)
          return std::unexpected(fmt::format("Docker could not be asked what it holds of this hub: {}", objects.error()));
        const auto row = row_of(rows, id);
        const bool carried_here = std::ranges::any_of(*objects, here);
        if (carried_here || (row && row->device == identity->device && row->inode == identity->inode)) {
          HubRecord record = new_hub_record(folder, id, recorded.engine);
          if (std::string project = commonest_project(*objects, here); !project.empty()) record.project = project;
          else if (row) record.project = row->project;
          HubSettling settled;
          if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
          settled.notes.push_back(fmt::format(
              "{} was the record of another hub (the one made in {}, with the id {}), not this folder's: this folder's "
              "id file and {} carry {}. It was written again for this hub.",
              (folder / kHubRecordFile).string(), recorded.path, recorded.id,
              carried_here ? "its containers and volumes" : "its registration", id));
          settled.record = std::move(record);
          return settled;
        }
      }
      const auto row = row_of(rows, recorded.id);
      const std::string named_path = row ? row->path : recorded.path;
      const FolderIdentity named =
          row && row->device && row->inode ? FolderIdentity{*row->device, *row->inode} : recorded.folder;
      const auto put_back_adopt = [&](const DeploymentRecord& r) {
        return r.path == folder_text && (r.project.empty() || r.project == recorded.project);
      };
      // The folder the row or the record names, where it stands or moved within its parent, at a
      // registered path or at a path the hub's objects name.
      auto objects = world.marked_objects(recorded.id);
      if (!objects)
        return std::unexpected(fmt::format(
            "this folder is a copy of the hub in {}, and Docker could not be asked what that hub holds: {}. Nothing "
            "was changed.",
            recorded.path, objects.error()));
      std::vector<fs::path> places{fs::path(named_path), fs::path(recorded.path)};
      if (world.registered_folders)
        for (const auto& registered : world.registered_folders()) places.emplace_back(registered);
      std::vector<fs::path> near{fs::path(named_path), fs::path(recorded.path), folder};
      for (const auto& o : *objects)
        if (std::string made = object_folder(o); !made.empty()) {
          places.emplace_back(made);
          near.emplace_back(made);
        }
      std::optional<fs::path> original;
      for (const fs::path& candidate : places)
        if (!original && !candidate.empty() && !same_folder(candidate, folder) && holds_as_own(candidate, recorded.id))
          original = candidate;
      for (const fs::path& place : near) {
        if (original) break;
        for (const FolderIdentity& sought : {named, recorded.folder})
          if (auto found = folder_near(place, sought); found && !same_folder(*found, folder) && holds_as_own(*found, recorded.id)) {
            original = found;
            break;
          }
      }
      if (original) {
        HubRecord from = own_hub_record(*original).value_or(recorded);
        return make_own_hub(folder, from, standing.id, *objects, world);
      }
      // The registry knows this very folder as the hub: its record follows.
      if (row && named == *identity)
        return follow_here(folder, recorded, fmt::format("This hub's record named another folder ({})", recorded.path),
                           put_back_adopt, claimed ? Taking::answered : Taking::moved);
      // The hub put back at the very path it was registered at (a guess: the folder it was made in
      // may stand anywhere), or claimed by the user.
      if (folder_text == engine_folder_text(named_path) || claimed)
        return follow_here(folder, recorded,
                           claimed ? fmt::format("This folder is the hub made in {}, as you said", recorded.path)
                                   : fmt::format("This hub's folder was put back at {} (another folder than the one "
                                                 "it was made in, as a restored copy is): it runs on its own containers "
                                                 "and volumes",
                                                 folder_text),
                           put_back_adopt, claimed ? Taking::answered : Taking::guessed);
      HubSettling undecided;
      undecided.undecided = true;
      undecided.notes.push_back(undecided_text(folder, recorded, named_path, *objects));
      return undecided;
    }
    case HubStanding::Unrecorded: break;
  }

  // Made by an earlier release: its objects tell its project, and whether another folder that
  // records the same id is the one they were made in.
  const std::string id = *standing.id;
  auto objects = world.marked_objects(id);
  if (!objects)
    return std::unexpected(fmt::format("Docker could not be asked what it holds of this hub: {}", objects.error()));
  const bool made_here = std::ranges::any_of(*objects, here);
  std::optional<std::string> original_path;
  const auto another_with_this_id = [&](const std::string& other) {
    return !other.empty() && !same_folder(other, folder) && folder_identity(other) && read_hub_mark(other) == id;
  };
  const auto row = registry_row_of_hub(std::span(rows), id);
  if (!made_here) {
    if (row && another_with_this_id(row->path)) original_path = row->path;
    for (const auto& o : *objects)
      if (const std::string named = object_folder(o); !original_path && another_with_this_id(named)) original_path = named;
    if (!original_path && world.registered_folders)
      for (const auto& registered : world.registered_folders())
        if (another_with_this_id(registered)) {
          original_path = registered;
          break;
        }
  }
  if (original_path) {
    std::vector<LabelledObject> originals;
    for (const auto& o : *objects)
      if (!here(o)) originals.push_back(o);
    std::string project =
        commonest_project(originals, [&](const LabelledObject& o) { return same_folder(object_folder(o), *original_path); });
    if (project.empty()) project = compose_project_name(engine_folder_text(*original_path));
    HubRecord original = own_hub_record(*original_path)
                             .value_or(HubRecord{id, folder_identity(*original_path).value_or(FolderIdentity{}),
                                                 engine_folder_text(*original_path), project, world.engine(),
                                                 std::nullopt, std::nullopt});
    return make_own_hub(folder, original, standing.id, originals, world);
  }
  // Nothing carries the id and no row names it: a new id, so that two copies never share one.
  const bool carried = !objects->empty() || row != nullptr;
  std::optional<std::string> claimed_from;  // where the hub the user says this folder is was made
  if (!made_here && carried) {
    // The objects were made in a folder that is gone: this one is that hub moved, unless another
    // folder beside where they were made holds the id too (then it cannot be told which is which).
    std::set<std::string> gone;
    for (const auto& o : *objects)
      if (const std::string named = object_folder(o); !named.empty() && !folder_identity(named)) gone.insert(named);
    for (const auto& place : gone) {
      const fs::path parent = fs::path(place).parent_path();
      std::error_code ec;
      std::size_t seen = 0;
      for (fs::directory_iterator it(parent, ec), end; !ec && it != end && ++seen <= kBesideLimit; it.increment(ec))
        if (another_with_this_id(it->path().string())) {
          if (claimed) {
            claimed_from = place;
            break;
          }
          HubSettling undecided;
          undecided.undecided = true;
          const HubRecord made{id, {}, place, commonest_project(*objects, [](const LabelledObject&) { return true; }),
                               world.engine(), std::nullopt, std::nullopt};
          undecided.notes.push_back(undecided_text(folder, made, place, *objects));
          return undecided;
        }
    }
  }
  // Objects made under the id elsewhere, and another folder beside this one with the id: which of
  // the two is the hub cannot be told.
  if (!made_here && carried && !claimed) {
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end && ++seen <= kBesideLimit;
         it.increment(ec))
      if (another_with_this_id(it->path().string())) {
        HubSettling undecided;
        undecided.undecided = true;
        const std::string held = objects_text(*objects);
        undecided.notes.push_back(fmt::format(
            "Which hub {} is cannot be told: it holds the id {} of a hub made by an earlier release, which was made in "
            "another folder, and {} beside it holds that id too. One of the two is that hub, the other a copy of it. "
            "{}. Nothing was removed, stopped or made. If this folder is the hub, say so with `zimbrel hub regenerate "
            "--yes` here.",
            folder_text, id, engine_folder_text(it->path()),
            held.empty() ? std::string("Docker holds nothing that carries its id")
                         : fmt::format("What carries its id: {}", held)));
        return undecided;
      }
  }
  // What the hub's objects were made under: an earlier release's row of another project is
  // another hub's, whatever path it names.
  const std::string objects_project = commonest_project(*objects, [](const LabelledObject&) { return true; });
  const auto fits = [&](const DeploymentRecord& r) {
    return r.hub_id == id || objects_project.empty() || r.project.empty() || r.project == objects_project;
  };
  HubRecord record = new_hub_record(folder, id, world.engine());
  // Reached through a bind mount or another path, the folder keeps the path its row names.
  for (const auto& r : rows)
    if ((!r.hub_id || r.hub_id == id) && r.kind == deployment_kind_text(DeploymentKind::Hub) && !r.path.empty() &&
        r.path != record.path && same_folder(r.path, folder) && fits(r)) {
      record.path = r.path;
      record.project = r.project.empty() ? compose_project_name(r.path) : r.project;
      break;
    }
  std::string project = commonest_project(*objects, here);
  if (project.empty()) project = commonest_project(*objects, [](const LabelledObject&) { return true; });
  if (!project.empty()) record.project = project;
  // Nothing made yet: the project it was registered with, by the earlier release's row at its path.
  if (project.empty())
    for (const auto& r : rows)
      if (!r.hub_id && r.kind == deployment_kind_text(DeploymentKind::Hub) && !r.project.empty() &&
          (r.path == record.path || r.path == folder_text)) {
        record.project = r.project;
        break;
      }
  if (record.project.empty())
    return std::unexpected(fmt::format("the folder name `{}` gives no compose project name", folder_display_name(folder_text)));
  HubSettling settled = std::move(restored);
  if (!carried) {
    record.id = new_hub_id(world.random ? *world.random : platform::system_random());
    if (auto written = write_id(folder, record.id); !written) return std::unexpected(written.error());
    if (auto remarked = world.remark(folder, record.id); !remarked) {
      (void)write_id(folder, id);
      return std::unexpected(fmt::format("this hub's compose file could not be marked with its new id: {}. Nothing was "
                                         "changed.",
                                         remarked.error()));
    }
  }
  if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
  // The earlier release's row at this path, or at the folder the objects were made in, is this hub's.
  std::set<std::string> made_in;
  for (const auto& o : *objects)
    if (const std::string named = object_folder(o); !named.empty() && !same_folder(named, folder)) made_in.insert(named);
  const RowOutcome followed = put_row(
      record,
      [&](const DeploymentRecord& r) {
        return fits(r) && (r.path == folder_text || r.path == record.path || (carried && made_in.contains(r.path)));
      },
      folder);
  if (followed.refused) return std::unexpected(hold_taken_text(folder, *followed.refused));
  // What was made in another folder and is taken as this hub's is a guess, as a put-back is.
  if (carried && !made_here && !claimed_from && !made_in.empty()) mark_put_back(folder, *made_in.begin());
  if (claimed_from)
    settled.notes.push_back(fmt::format("This folder is the hub made in {}, as you said: it is recorded here{}.",
                                        *claimed_from, followed.followed ? ", and its registration follows it" : ""));
  if (followed.why)
    settled.notes.push_back(fmt::format("This hub's registration could not be set right: {}", *followed.why));
  settled.record = record;
  return settled;
}

}  // namespace

std::expected<HubSettling, std::string> settle_unmarked_copy(const fs::path& folder, const IdentityWorld& world) {
  auto read = folder_standing(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->standing != HubStanding::Unmarked || !read->compose_mark) return HubSettling{};
  const std::string& mark = *read->compose_mark;
  auto objects = world.marked_objects(mark);
  if (!objects)
    return std::unexpected(fmt::format("Docker could not be asked what carries the id {}: {}", mark, objects.error()));
  std::vector<std::string> candidates;
  const std::vector<DeploymentRecord> rows = read_registry_records();
  if (const auto* row = registry_row_of_hub(std::span(rows), mark)) {
    if (auto there = registered_hub_folder(*row)) candidates.push_back(*there);
    candidates.push_back(row->path);
  }
  for (const auto& o : *objects)
    if (std::string named = object_folder(o); !named.empty()) candidates.push_back(std::move(named));
  for (const auto& candidate : candidates)
    if (!same_folder(candidate, folder) && holds_as_own(candidate, mark))
      if (const auto original = own_hub_record(candidate)) {
        std::vector<LabelledObject> originals;
        for (const auto& o : *objects)
          if (!same_folder(object_folder(o), folder)) originals.push_back(o);
        return make_own_hub(folder, *original, std::nullopt, originals, world);
      }
  return HubSettling{};
}

std::optional<std::string> row_conflict_at(const fs::path& folder) {
  const auto identity = folder_identity(folder);
  if (!identity) return std::nullopt;
  const std::optional<std::string> id = folder_hub_id(folder);
  const std::vector<DeploymentRecord> rows = read_registry_records();
  for (const auto& row : rows) {
    if (!row.hub_id || row.kind != deployment_kind_text(DeploymentKind::Hub)) continue;
    if (row.hub_id == id) {
      if (auto why = distrusted(rows, row, folder, *identity)) return why;
    } else if (row.device == identity->device && row.inode == identity->inode) {
      // A row that names this folder by its inode alone, while the folder at its path holds its id
      // as its own, is that hub's hold with a wrong inode: that hub sets it right when reached.
      if (!same_folder(row.path, folder) && holds_as_own(row.path, *row.hub_id)) continue;
      if (auto conflict = hub_row_conflict(rows, row))
        return fmt::format("{} That row is in conflict and names this folder, so nothing was done here through it. "
                           "`zimbrel forget {}` removes it; `zimbrel list` shows the rows.",
                           *conflict, row.name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> unanswered_put_back(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(folder / kPutBackFile, ec))) return std::nullopt;
  std::string made_in;
  if (auto text = platform::read_text_file(folder / kPutBackFile, 8 * 1024)) {
    made_in = *text;
    while (!made_in.empty() && (made_in.back() == '\n' || made_in.back() == '\r')) made_in.pop_back();
  }
  return fmt::format(
      "{0} was taken as its hub put back, because the folder the hub was made in{1} was not found; it may stand "
      "elsewhere. Either {0} is that hub (put back, restored or carried here), and a removal here removes the hub's "
      "containers, volumes and data; or the hub was moved elsewhere and {0} is a copy of it, and what a removal here "
      "would remove is that hub's.",
      engine_folder_text(folder), made_in.empty() ? std::string() : fmt::format(" ({})", platform::utf8_lossy(made_in)));
}

std::expected<void, std::string> answer_put_back(const fs::path& folder) {
  const auto record = own_hub_record(folder);
  if (!record) return std::unexpected(fmt::format("{} holds no record of its own hub", engine_folder_text(folder)));
  const std::vector<DeploymentRecord> rows = read_registry_records();
  if (const auto* row = registry_row_of_hub(std::span(rows), record->id))
    if (!(row->device == record->folder.device && row->inode == record->folder.inode))
      return std::unexpected(fmt::format("the hub's registration names another folder ({}) now, so {} is not taken as "
                                         "the hub; nothing was changed.",
                                         row->path, engine_folder_text(folder)));
  std::error_code ec;
  fs::remove(folder / kPutBackFile, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", (folder / kPutBackFile).string(), ec.message()));
  return {};
}

std::optional<std::string> identity_disagreement(const fs::path& folder) {
  if (const auto aside = settling_record(folder); aside && folder_identity(folder) == aside->folder)
    return fmt::format("this folder's settling as a hub of its own was cut short ({} is still there), so no compose run "
                       "is made until a command finishes it.",
                       (folder / kSettlingFile).string());
  const auto id = read_hub_mark(folder);
  const auto record = own_hub_record(folder);
  auto marks = compose_file_marks(folder);
  if (!marks || marks->empty()) return std::nullopt;
  const std::string expected = id ? *id : record ? record->id : std::string();
  if (marks->size() == 1 && *marks->begin() == expected && (!record || record->id == expected)) return std::nullopt;
  const std::string compose = (folder / "docker-compose.yaml").string();
  if (expected.empty())
    return fmt::format(
        "the compose file {} carries the mark {}, and this folder has neither its id file {} nor its record {}; "
        "nothing made in this folder carries that mark, so it may be the mark of the hub this folder was copied "
        "from. A compose run now could make or change containers under it, so nothing was done. `zimbrel hub "
        "regenerate` writes the compose file again with an id of this folder's own.",
        compose, fmt::join(*marks, ", "), (folder / kHubMarkFile).string(), (folder / kHubRecordFile).string());
  return fmt::format(
      "the compose file {} carries the mark {}, and this folder's id file {} and record {} say {}: a compose run now "
      "would make or change containers under a mark that is not this hub's, so nothing was done. `zimbrel hub "
      "regenerate` writes the compose file again with this hub's id.",
      compose, fmt::join(*marks, ", "), (folder / kHubMarkFile).string(), (folder / kHubRecordFile).string(), expected);
}

IdentityWorld system_identity_world() {
  IdentityWorld world;
  world.marked_objects = [](const std::string& hub_id) -> std::expected<std::vector<LabelledObject>, std::string> {
    std::vector<LabelledObject> all;
    for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
      auto listed = list_labelled_objects(kind, {hub_mark_label(hub_id)});
      if (!listed) return std::unexpected(std::move(listed.error()));
      all.insert(all.end(), listed->begin(), listed->end());
    }
    return all;
  };
  world.project_taken = [](const std::string& project) -> std::expected<bool, std::string> {
    for (const auto& record : read_registry_records())
      if (record.project == project) return true;
    const std::string filter = fmt::format("{}={}", kComposeProjectLabel, project);
    for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
      auto listed = list_labelled_objects(kind, {filter});
      if (!listed) return std::unexpected(std::move(listed.error()));
      if (!listed->empty()) return true;
    }
    return false;
  };
  world.remark = [](const fs::path& folder,
                    const std::string& hub_id) -> std::expected<std::optional<std::string>, std::string> {
    // The network the profile names is the original's: a stack that joined it would reach the
    // original's services by their names. The copy's gets a name of its own.
    auto profile = load_profile(folder);
    if (!profile || profile->config.internal_network.empty()) {
      if (auto marked = remark_compose_file(folder, hub_id); !marked) return std::unexpected(std::move(marked.error()));
      return std::nullopt;
    }
    const std::string before = profile->config.internal_network;
    const std::string suffix = "-" + hub_id.substr(0, 8);
    // A settling cut short may have renamed the profile's network already.
    if (before.ends_with(suffix) && before.size() > suffix.size()) {
      const NetworkRename rename{before.substr(0, before.size() - suffix.size()), before};
      if (auto marked = remark_compose_file(folder, hub_id, rename); !marked) return std::unexpected(std::move(marked.error()));
      return std::optional<std::string>(before);
    }
    const NetworkRename rename{before, before + suffix};
    records::HubConfig config = profile->config;
    config.internal_network = rename.to;
    if (auto saved = save_profile(folder, new_hub_profile(config)); !saved)
      return std::unexpected(fmt::format("{}: {}", (folder / "hub_config.yaml").string(), saved.error().message()));
    if (auto marked = remark_compose_file(folder, hub_id, rename); !marked) {
      config.internal_network = before;
      (void)save_profile(folder, new_hub_profile(config));
      return std::unexpected(std::move(marked.error()));
    }
    return std::optional<std::string>(rename.to);
  };
  world.registered_folders = [] {
    std::vector<std::string> folders;
    for (const auto& record : read_registry_records())
      if (!record.path.empty()) folders.push_back(record.path);
    return folders;
  };
  world.engine = [] { return std::string(engine_program_name(selected_engine().kind)); };
  return world;
}

}  // namespace zimbrel::core
