#include "core/bringup/hub_identity.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/bringup/copy_leftovers.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/driver.hpp"
#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/process_text.hpp"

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
  // What the copy brought of the original's goes first: a stop after it leaves a copy to settle.
  auto leftovers = drop_copied_leftovers(folder, original);
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));

  HubRecord record{id, *identity, folder_text, project, original.engine, original.id, original.path};
  // A copy of a copy names the hub the credentials came from.
  if (original.copied_from_id) {
    record.copied_from_id = original.copied_from_id;
    record.copied_from_path = original.copied_from_path;
  }
  if (auto written = write_id(folder, id); !written) return std::unexpected(written.error());
  const auto put_back = [&] {
    std::error_code ignored;
    fs::remove(folder / kHubRecordFile, ignored);
    if (id_before) {
      (void)write_hub_record(folder, original);
      (void)write_id(folder, *id_before);
    } else {
      (void)write_hub_record(folder, original);
      fs::remove(folder / kHubMarkFile, ignored);
    }
  };
  if (auto written = write_record(folder, record); !written) {
    put_back();
    return std::unexpected(written.error());
  }
  auto remarked = world.remark(folder, id);
  if (!remarked) {
    put_back();
    return std::unexpected(fmt::format(
        "this folder is a copy of the hub in {}, and its compose file could not be marked with an id of its own: "
        "{}. Nothing was changed.",
        original.path, remarked.error()));
  }
  HubSettling settled;
  settled.record = record;
  std::string touched = "Nothing of that hub's was touched";
  if (const std::string held = objects_text(originals_objects); !held.empty()) touched += fmt::format(" ({})", held);
  settled.notes.push_back(fmt::format(
      "This folder is a copy of the hub in {}: it is now a hub of its own, with its own id, the compose project `{}`{}. "
      "{}.",
      original.path, project, *remarked ? fmt::format(" and the network `{}`", **remarked) : std::string(), touched));
  settled.notes.insert(settled.notes.end(), leftovers->begin(), leftovers->end());
  return settled;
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
  FolderStanding standing{HubStanding::Unmarked, std::move(*record), std::move(*id)};
  if (!standing.record) {
    standing.standing = standing.id ? HubStanding::Unrecorded : HubStanding::Unmarked;
    return standing;
  }
  const HubRecord& recorded = *standing.record;
  const auto identity = folder_identity(folder);
  if (!identity || *identity != recorded.folder) {
    standing.standing = HubStanding::Copy;
    return standing;
  }
  if (standing.id && *standing.id != recorded.id)
    return std::unexpected(fmt::format(
        "{} records the id {}, and the hub's record {} the id {}: the hub's containers and volumes carry the one its "
        "record names, and nothing was changed. Put that id back in {}.",
        (folder / kHubMarkFile).string(), *standing.id, (folder / kHubRecordFile).string(), recorded.id, recorded.id,
        (folder / kHubMarkFile).string()));
  if (engine_folder_text(folder) == recorded.path) standing.standing = HubStanding::Own;
  else if (folder_identity(recorded.path) == identity) standing.standing = HubStanding::Aliased;
  else standing.standing = HubStanding::Moved;
  return standing;
}

bool needs_settling(const FolderStanding& standing) {
  switch (standing.standing) {
    case HubStanding::Unmarked: return false;
    case HubStanding::Own:
    case HubStanding::Aliased: return !standing.id;
    case HubStanding::Moved:
    case HubStanding::Copy:
    case HubStanding::Unrecorded: return true;
  }
  return true;
}

std::expected<HubSettling, std::string> settle_hub_identity(const fs::path& folder, const IdentityWorld& world) {
  auto read = folder_standing(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  FolderStanding& standing = *read;
  const std::string folder_text = engine_folder_text(folder);
  switch (standing.standing) {
    case HubStanding::Unmarked: return HubSettling{};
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
      if (standing.standing == HubStanding::Moved) {
        const std::string old_path = record.path;
        record.path = folder_text;
        if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
        auto followed = world.follow_registry(old_path, folder_text);
        if (!followed)
          settled.notes.push_back(fmt::format("This hub was moved from {}; its registration could not follow it: {}",
                                              old_path, followed.error()));
        else
          settled.notes.push_back(fmt::format("This hub was moved from {}{}.", old_path,
                                              *followed ? "; its registration follows it" : ""));
      }
      settled.record = std::move(record);
      return settled;
    }
    case HubStanding::Copy: {
      const HubRecord& original = *standing.record;
      auto objects = world.marked_objects(original.id);
      if (!objects)
        return std::unexpected(fmt::format(
            "this folder is a copy of the hub in {}, and Docker could not be asked what that hub holds: {}. Nothing "
            "was changed.",
            original.path, objects.error()));
      return make_own_hub(folder, original, standing.id, *objects, world);
    }
    case HubStanding::Unrecorded: break;
  }

  // Made by an earlier release: its objects tell its project, and whether another folder that
  // records the same id is the one they were made in.
  const std::string id = *standing.id;
  auto objects = world.marked_objects(id);
  if (!objects)
    return std::unexpected(fmt::format("Docker could not be asked what it holds of this hub: {}", objects.error()));
  const auto here = [&](const LabelledObject& o) {
    const std::string named = object_folder(o);
    return !named.empty() && same_folder(named, folder);
  };
  const bool made_here = std::ranges::any_of(*objects, here);
  std::optional<std::string> original_path;
  const auto another_with_this_id = [&](const std::string& other) {
    return !other.empty() && !same_folder(other, folder) && folder_identity(other) && read_hub_mark(other) == id;
  };
  if (!made_here) {
    for (const auto& o : *objects)
      if (const std::string named = object_folder(o); another_with_this_id(named)) {
        original_path = named;
        break;
      }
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
    const HubRecord original{id, folder_identity(*original_path).value_or(FolderIdentity{}), engine_folder_text(*original_path),
                             project, world.engine(), std::nullopt, std::nullopt};
    return make_own_hub(folder, original, standing.id, originals, world);
  }
  HubRecord record = new_hub_record(folder, id, world.engine());
  std::string project = commonest_project(*objects, here);
  if (project.empty()) project = commonest_project(*objects, [](const LabelledObject&) { return true; });
  if (!project.empty()) record.project = project;
  if (record.project.empty())
    return std::unexpected(fmt::format("the folder name `{}` gives no compose project name", folder_display_name(folder_text)));
  if (auto written = write_record(folder, record); !written) return std::unexpected(written.error());
  return HubSettling{record, {}};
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
    const NetworkRename rename{before, fmt::format("{}-{}", before, hub_id.substr(0, 8))};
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
  world.follow_registry = [](const std::string& from, const std::string& to) -> std::expected<bool, std::string> {
    auto changed = update_registry([&](records::RegistryFile& registry) {
      bool moved = false;
      for (auto& record : registry.deployments)
        if (!record.path.empty() && without_trailing_separators(record.path) == without_trailing_separators(from)) {
          record.path = to;
          moved = true;
        }
      return moved;
    });
    if (!changed) return std::unexpected(changed.error().message());
    return *changed;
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
