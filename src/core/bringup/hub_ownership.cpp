#include "core/bringup/hub_ownership.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/bringup/copy_leftovers.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/compose_target.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/registry.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/text_lines.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

std::string object_label(const LabelledObject& object, std::string_view key) {
  const auto found = object.labels.find(std::string(key));
  return found == object.labels.end() ? std::string() : found->second;
}

std::string object_folder(const LabelledObject& object) {
  std::string folder = object_label(object, kHubFolderLabel);
  return folder.empty() ? object_label(object, kComposeFolderLabel) : folder;
}

namespace {

using Kind = EngineObject::Kind;

const nlohmann::json* member(const nlohmann::json& object, std::string_view upper, std::string_view lower) {
  for (const std::string_view key : {upper, lower}) {
    const auto found = object.find(std::string(key));
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

std::vector<std::string> listing_args(Kind kind, const std::string& filter) {
  switch (kind) {
    case Kind::Container: return {"ps", "--all", "--filter", "label=" + filter, "--format", "{{.Names}}"};
    case Kind::Volume: return {"volume", "ls", "--filter", "label=" + filter, "--format", "{{.Name}}"};
    case Kind::Network: return {"network", "ls", "--filter", "label=" + filter, "--format", "{{.Name}}"};
  }
  return {};
}

std::vector<std::string> inspect_args(Kind kind) {
  switch (kind) {
    case Kind::Container: return {"container", "inspect"};
    case Kind::Volume: return {"volume", "inspect"};
    case Kind::Network: return {"network", "inspect"};
  }
  return {};
}

// The labels the rule reads, which Docker prints in a listing of every object of a kind.
constexpr std::array<std::string_view, 4> kRuleLabels{kHubMarkLabel, kHubFolderLabel, kComposeProjectLabel,
                                                      kComposeFolderLabel};

// Docker's listings print a label's value (`.Label`); Podman's do not, and are asked by filter.
bool lists_label_values() { return selected_engine().kind == EngineKind::docker; }

// Each filter ("key" or "key=value") names a label the rule reads.
bool filters_rule_labels(const std::vector<std::string>& filters) {
  return std::ranges::all_of(filters, [](const std::string& filter) {
    const std::string_view key = std::string_view(filter).substr(0, filter.find('='));
    return std::ranges::find(kRuleLabels, key) != kRuleLabels.end();
  });
}

bool matches_any(const std::map<std::string, std::string>& labels, const std::vector<std::string>& filters) {
  return std::ranges::any_of(filters, [&](const std::string& filter) {
    const std::size_t equals = filter.find('=');
    const auto found = labels.find(filter.substr(0, equals));
    if (found == labels.end()) return false;
    return equals == std::string::npos || found->second == std::string_view(filter).substr(equals + 1);
  });
}

// Beside the rule's, what a container's listing prints of compose's labels: enough to answer what
// a command asks of the folder's containers (EngineFacts) without inspecting them.
constexpr std::array<std::string_view, 3> kComposeRecordLabels{"com.docker.compose.service", "com.docker.compose.oneoff",
                                                               "com.docker.compose.image"};

std::vector<std::string_view> listed_labels(Kind kind) {
  std::vector<std::string_view> keys(kRuleLabels.begin(), kRuleLabels.end());
  if (kind == Kind::Container) keys.insert(keys.end(), kComposeRecordLabels.begin(), kComposeRecordLabels.end());
  return keys;
}

// One object of a whole listing: its name, a container's id, status, state and image, and the
// listed labels that it carries (an empty value counts as none).
struct ListedObject {
  std::string name;
  PsRow row;
  std::string state;
  std::string image;
  std::map<std::string, std::string> labels;
};

constexpr std::size_t kContainerFields = 5;  // names, id, status, state, image

std::vector<std::string> whole_listing_args(Kind kind) {
  // One JSON array per line: the name (a container's id, status, state and image), then each
  // label's value.
  std::string format =
      kind == Kind::Container ? "[{{json .Names}},{{json .ID}},{{json .Status}},{{json .State}},{{json .Image}}"
                              : "[{{json .Name}}";
  for (const std::string_view key : listed_labels(kind)) format += fmt::format(",{{{{json (.Label \"{}\")}}}}", key);
  format += "]";
  switch (kind) {
    case Kind::Container: return {"ps", "--all", "--format", format};
    case Kind::Volume: return {"volume", "ls", "--format", format};
    case Kind::Network: return {"network", "ls", "--format", format};
  }
  return {};
}

// Every object of a kind that Docker holds, in one run. Nothing when the listing refuses the format
// or answers a line that is not such an array: Podman behind a `docker` command prints no label's
// value, and is asked by filters instead.
std::expected<std::optional<std::vector<ListedObject>>, std::string> list_whole_kind(Kind kind) {
  platform::Command command = new_engine_command();
  command.args = whole_listing_args(kind);
  auto listed = run_with_deadline(std::move(command), inspect_deadline());
  if (!listed) return std::unexpected(listed.error());
  if (!listed->status.success()) {
    if (platform::utf8_lossy(listed->err).find("template") != std::string::npos) return std::nullopt;
    return std::unexpected(child_failure_text(*listed));
  }
  const std::vector<std::string_view> keys = listed_labels(kind);
  const std::size_t leading = kind == Kind::Container ? kContainerFields : 1;
  std::vector<ListedObject> objects;
  std::string_view rest = listed->out;
  while (auto line = platform::next_nonblank_line(rest)) {
    const nlohmann::json fields = nlohmann::json::parse(*line, nullptr, false);
    // Another dialect (Podman writes some fields as lists): nothing read from it can be trusted.
    if (!fields.is_array() || fields.size() != leading + keys.size() ||
        !std::ranges::all_of(fields, [](const nlohmann::json& f) { return f.is_string(); }))
      return std::nullopt;
    ListedObject object;
    object.name = fields[0].get<std::string>();
    // A container with several names lists them joined by commas; the first is its own.
    if (kind == Kind::Container) object.name = object.name.substr(0, object.name.find(','));
    if (object.name.empty()) continue;
    if (kind == Kind::Container) {
      object.row.id = fields[1].get<std::string>();
      object.row.status = fields[2].get<std::string>();
      object.state = fields[3].get<std::string>();
      object.image = fields[4].get<std::string>();
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string value = fields[leading + i].get<std::string>();
      if (!value.empty()) object.labels.emplace(std::string(keys[i]), std::move(value));
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// The container as its inspection would describe it, for what is asked of the folder's containers:
// compose labels each container with the image id it was made from. Nothing for one without it.
std::optional<ContainerRecord> record_from_listing(const ListedObject& object) {
  const auto image_id = object.labels.find("com.docker.compose.image");
  if (image_id == object.labels.end() || object.row.id.empty()) return std::nullopt;
  ContainerRecord record;
  record.id = object.row.id;
  record.names = std::vector<std::string>{"/" + object.name};
  record.image = object.image;
  record.image_id = image_id->second;
  record.labels = object.labels;
  record.status = object.row.status;
  record.state = object.state;
  if (const auto service = object.labels.find("com.docker.compose.service"); service != object.labels.end())
    record.service = service->second;
  return record;
}

std::vector<LabelledObject> labelled(Kind kind, std::span<const ListedObject> listed,
                                     const std::vector<std::string>& filters) {
  std::vector<LabelledObject> objects;
  for (const ListedObject& object : listed)
    if (matches_any(object.labels, filters)) objects.push_back(LabelledObject{kind, object.name, object.labels});
  return objects;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool here(const OwnershipFacts& facts, const std::string& folder) {
  if (folder == facts.folder_text) return true;
  return facts.is_here && !folder.empty() && facts.is_here(folder);
}

// Reads each other folder's id once.
class IdFiles {
 public:
  explicit IdFiles(const OwnershipFacts& facts) : facts_(facts) {}
  // Whether the folder is another than this one and records this hub's id.
  bool holds_this_id(const std::string& folder) {
    if (!facts_.hub_id || folder.empty() || here(facts_, folder) || !facts_.id_of) return false;
    auto found = seen_.find(folder);
    if (found == seen_.end()) found = seen_.emplace(folder, facts_.id_of(folder) == facts_.hub_id).first;
    return found->second;
  }

 private:
  const OwnershipFacts& facts_;
  std::map<std::string, bool> seen_;
};

// A registered folder other than this one that records this hub's id.
std::optional<std::string> registered_original_of(const OwnershipFacts& facts) {
  if (!facts.hub_id) return std::nullopt;
  IdFiles ids(facts);
  for (const auto& other : facts.registered_folders)
    if (ids.holds_this_id(other)) return other;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> registered_original(const fs::path& folder) {
  // A copy that became a hub of its own set the login it brought aside: the credentials it holds
  // are that hub's only while they name the registration of a login set aside.
  if (auto record = own_hub_record(folder); record && record->copied_from_id) {
    if (!holds_copied_login(folder)) return std::nullopt;
    return record->copied_from_path.value_or(*record->copied_from_id);
  }
  const std::optional<std::string> hub_id = read_hub_mark(folder);
  if (!hub_id) return std::nullopt;
  return registered_original_of(ownership_facts(folder, hub_id));
}

std::vector<std::string> hub_object_label_options(const std::optional<std::string>& hub_id, const fs::path& folder) {
  if (!hub_id) return {};
  return {"--label", hub_mark_label(*hub_id), "--label",
          fmt::format("{}={}", kHubFolderLabel, engine_folder_text(folder))};
}

namespace {

// One listing by each label filter, printing names, then one inspection of every name.
std::expected<std::vector<LabelledObject>, std::string> list_by_filters(Kind kind,
                                                                        const std::vector<std::string>& filters) {
  // The listings ask at once; their names are taken in the order of the filters.
  using Listing = std::expected<CapturedOutput, std::string>;
  std::vector<platform::Task<Listing>> listings;
  for (const std::string& filter : filters) {
    listings.push_back(platform::spawn([kind, filter] {
      platform::Command command = new_engine_command();
      command.args = listing_args(kind, filter);
      return run_with_deadline(std::move(command), inspect_deadline());
    }));
  }
  std::vector<std::string> names;
  for (Listing& listed : platform::join_all(std::move(listings))) {
    if (!listed) return std::unexpected(listed.error());
    if (!listed->status.success()) return std::unexpected(child_failure_text(*listed));
    std::string_view rest = listed->out;
    while (auto line = platform::next_nonblank_line(rest)) {
      std::string name(platform::trim_ascii(*line));
      if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
  }
  // Nothing listed: nothing to inspect.
  if (names.empty()) return std::vector<LabelledObject>{};
  platform::Command command = new_engine_command();
  command.args = inspect_args(kind);
  command.args.insert(command.args.end(), names.begin(), names.end());
  auto inspected = run_with_deadline(std::move(command), inspect_deadline());
  if (!inspected) return std::unexpected(inspected.error());
  if (!inspected->status.success()) {
    const std::string err = lowered(inspected->err);
    const bool vanished = err.find("no such") != std::string::npos || err.find("not found") != std::string::npos;
    if (!vanished) return std::unexpected(child_failure_text(*inspected));
  }
  return labelled_objects_from_inspect(kind, inspected->out);
}

}  // namespace

std::expected<std::vector<LabelledObject>, std::string> list_labelled_objects(Kind kind,
                                                                           const std::vector<std::string>& filters) {
  if (lists_label_values() && filters_rule_labels(filters)) {
    auto listed = list_whole_kind(kind);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (*listed) return labelled(kind, **listed, filters);
  }
  return list_by_filters(kind, filters);
}

std::vector<LabelledObject> labelled_objects_from_inspect(Kind kind, std::string_view answer) {
  std::vector<LabelledObject> objects;
  for (const nlohmann::json& document : parse_json_documents(answer)) {
    if (!document.is_object()) continue;
    const nlohmann::json* name = member(document, "Name", "name");
    if (name == nullptr || !name->is_string()) continue;
    LabelledObject object{kind, name->get<std::string>(), {}};
    if (kind == Kind::Container && object.name.starts_with('/')) object.name.erase(0, 1);
    if (object.name.empty()) continue;
    const nlohmann::json* labels = nullptr;
    if (kind == Kind::Container) {
      const nlohmann::json* config = member(document, "Config", "config");
      if (config != nullptr && config->is_object()) labels = member(*config, "Labels", "labels");
    } else {
      labels = member(document, "Labels", "labels");
    }
    if (labels != nullptr && labels->is_object())
      for (const auto& [key, value] : labels->items())
        if (value.is_string()) object.labels.emplace(key, value.get<std::string>());
    objects.push_back(std::move(object));
  }
  return objects;
}

std::vector<Ownership> judge_ownership(std::span<const LabelledObject> objects, const OwnershipFacts& facts) {
  IdFiles ids(facts);
  const auto is_here = [&](const std::string& folder) { return here(facts, folder); };
  const auto carries_this_id = [&](const LabelledObject& o) {
    return facts.hub_id && object_label(o, kHubMarkLabel) == *facts.hub_id;
  };
  // The other folders that record this hub's id: those its objects name, then the registered ones.
  std::vector<std::string> copies;
  const auto add_copy = [&](const std::string& folder) {
    if (ids.holds_this_id(folder) && std::ranges::find(copies, folder) == copies.end()) copies.push_back(folder);
  };
  for (const auto& o : objects)
    if (carries_this_id(o)) add_copy(object_folder(o));
  for (const auto& folder : facts.registered_folders) add_copy(folder);
  // The folder among them that holds a project: by its name, or by its containers.
  const auto claimant = [&](const std::string& project) -> std::optional<std::string> {
    for (const auto& folder : copies)
      if (deployment_project(folder) == project) return folder;
    for (const auto& o : objects)
      if (o.kind == Kind::Container && carries_this_id(o) && object_label(o, kComposeProjectLabel) == project &&
          std::ranges::find(copies, object_folder(o)) != copies.end())
        return object_folder(o);
    return std::nullopt;
  };

  std::vector<Ownership> verdicts(objects.size());
  std::optional<std::string> project_holder;  // another folder whose containers are in this folder's project
  const auto judge = [&](const LabelledObject& o) -> Ownership {
    const std::string folder = object_folder(o);
    const std::string project = object_label(o, kComposeProjectLabel);
    const std::string mark = object_label(o, kHubMarkLabel);
    if (carries_this_id(o)) {
      if (is_here(folder)) return {Owner::This, ""};
      if (!folder.empty()) return ids.holds_this_id(folder) ? Ownership{Owner::OtherFolder, folder}
                                                            : Ownership{Owner::ThisOldName, folder};
      if (!project.empty()) {
        if (auto other = claimant(project)) return {Owner::OtherFolder, *other};
        return project == facts.project ? Ownership{Owner::This, ""} : Ownership{Owner::ThisOldName, project};
      }
      // Made by the program without a folder label: this folder's unless a copy could have made it.
      if (!copies.empty()) return {Owner::OtherFolder, copies.front()};
      return {Owner::This, ""};
    }
    if (facts.project.empty() || project != facts.project) return {Owner::Unrelated, ""};
    // Another hub's mark (the folder it names, when it is not this one), or none at all.
    if (!mark.empty()) return {Owner::OtherFolder, is_here(folder) ? std::string() : folder};
    if (o.kind == Kind::Container) return is_here(folder) ? Ownership{Owner::This, ""} : Ownership{Owner::OtherFolder, folder};
    // A volume or network made before marks goes with the project's containers.
    if (project_holder) return {Owner::OtherFolder, *project_holder};
    return {Owner::This, ""};
  };
  for (bool containers : {true, false}) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if ((objects[i].kind == Kind::Container) != containers) continue;
      verdicts[i] = judge(objects[i]);
      if (containers && verdicts[i].owner == Owner::OtherFolder && !project_holder &&
          object_label(objects[i], kComposeProjectLabel) == facts.project)
        project_holder = verdicts[i].folder;
    }
  }
  return verdicts;
}

std::string OwnershipError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Unreadable>) {
          return fmt::format(
              "{}. The hub's containers and volumes carry the id it recorded, and without it none of them would be "
              "found again: put the id back, or delete the file when the hub has nothing left in Docker.",
              v.why);
        } else if constexpr (std::is_same_v<T, EngineUnanswered>) {
          return fmt::format("Docker could not be asked what it holds of this hub: {}", v.why);
        } else if constexpr (std::is_same_v<T, ProjectTaken>) {
          if (v.other.empty())
            return fmt::format(
                "the compose project `{}` holds containers, volumes or networks of another hub (they carry another "
                "id than this folder's), so nothing was changed. Move this folder to another name, or remove that "
                "hub with `zimbrel destroy` in its own folder.",
                v.project);
          return fmt::format(
              "the compose project `{}` holds the containers, volumes or networks of the hub in {}, not of this "
              "folder, so nothing was changed. Move one of the two folders to another name (the project is named "
              "after the folder), or remove that hub with `zimbrel destroy` there.",
              v.project, v.other);
        } else {
          return fmt::format(
              "this folder is a copy of the hub in {0}: {1} records that hub's id, which its containers and volumes "
              "carry, so nothing would tell what this one made from that one's. Nothing was changed. To make this "
              "copy a hub of its own, delete {1} and run `zimbrel hub regenerate`.",
              v.other, v.id_file);
        }
      },
      value);
}

OwnershipFacts ownership_facts(const fs::path& folder, const std::optional<std::string>& hub_id) {
  OwnershipFacts facts;
  facts.folder_text = engine_folder_text(folder);
  facts.project = deployment_project(facts.folder_text);
  facts.hub_id = hub_id;
  facts.is_here = [identity = folder_identity(folder)](const std::string& other) {
    return identity && folder_identity(other) == identity;
  };
  if (hub_id) {
    for (const auto& record : read_registry_records())
      if (!record.path.empty()) facts.registered_folders.push_back(engine_folder_text(record.path));
  }
  // A copy that has not become a hub of its own yet has made nothing under the id it carries.
  facts.id_of = [](const std::string& other) -> std::optional<std::string> {
    if (auto record = read_hub_record(other); record && *record && folder_identity(other) != (*record)->folder)
      return std::nullopt;
    return read_hub_mark(other);
  };
  return facts;
}

std::expected<HubSurvey, OwnershipError> survey_hub_objects(const fs::path& folder, std::optional<std::string> hub_id) {
  if (!hub_id) {
    auto recorded = read_hub_mark_strict(folder);
    if (!recorded) return std::unexpected(OwnershipError{OwnershipError::Unreadable{recorded.error()}});
    hub_id = *recorded;
  }
  const OwnershipFacts facts = ownership_facts(folder, hub_id);

  std::vector<std::string> filters;
  if (hub_id) filters.push_back(hub_mark_label(*hub_id));
  if (!facts.project.empty()) filters.push_back(fmt::format("{}={}", kComposeProjectLabel, facts.project));
  // The kinds are asked at once; their objects are taken containers first, then volumes, then networks.
  // Where the engine prints labels in its listings, the whole listing of containers also tells the
  // folder's own (those list_deployment_containers lists), which the command is handed.
  using Listed = std::expected<std::vector<LabelledObject>, std::string>;
  const bool whole = lists_label_values();
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  const std::optional<std::string> compose_folder =
      ec ? std::nullopt : std::optional<std::string>(platform::utf8_lossy(canonical.string()));
  std::optional<std::vector<PsRow>> folder_rows;
  std::optional<std::vector<ContainerRecord>> folder_containers;
  std::optional<std::vector<std::string>> volume_names;
  std::vector<platform::Task<Listed>> kinds;
  if (!filters.empty()) {
    for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
      if (whole && kind == Kind::Container) {
        kinds.push_back(platform::spawn([&]() -> Listed {
          auto whole_listing = list_whole_kind(Kind::Container);
          if (!whole_listing) return std::unexpected(std::move(whole_listing.error()));
          if (!*whole_listing) return list_by_filters(Kind::Container, filters);
          const std::vector<ListedObject>& listed = **whole_listing;
          if (compose_folder) {
            folder_rows.emplace();
            folder_containers.emplace();
            const bool recorded = own_hub_record(folder).has_value();
            for (const ListedObject& object : listed) {
              const auto found = object.labels.find(std::string(kComposeFolderLabel));
              const auto mark = object.labels.find(std::string(kHubMarkLabel));
              const auto project = object.labels.find(std::string(kComposeProjectLabel));
              // A recorded hub's containers are its own under its project wherever they were made.
              const bool own_by_mark = recorded && hub_id && mark != object.labels.end() && mark->second == *hub_id &&
                                       project != object.labels.end() && project->second == facts.project;
              const bool own_by_folder = found != object.labels.end() && found->second == *compose_folder &&
                                         (!recorded || mark == object.labels.end() || (hub_id && mark->second == *hub_id));
              if (!own_by_mark && !own_by_folder) continue;
              folder_rows->push_back(object.row);
              auto record = record_from_listing(object);
              if (!record) folder_containers.reset();
              if (folder_containers) folder_containers->push_back(std::move(*record));
            }
          }
          return labelled(Kind::Container, listed, filters);
        }));
      } else if (whole && kind == Kind::Volume && filters_rule_labels(filters)) {
        // The whole listing names every volume, which the command is handed too.
        kinds.push_back(platform::spawn([&]() -> Listed {
          auto whole_listing = list_whole_kind(Kind::Volume);
          if (!whole_listing) return std::unexpected(std::move(whole_listing.error()));
          if (!*whole_listing) return list_by_filters(Kind::Volume, filters);
          volume_names.emplace();
          for (const ListedObject& object : **whole_listing) volume_names->push_back(object.name);
          return labelled(Kind::Volume, **whole_listing, filters);
        }));
      } else {
        kinds.push_back(platform::spawn([kind, &filters] { return list_labelled_objects(kind, filters); }));
      }
    }
  }
  std::vector<LabelledObject> objects;
  for (Listed& listed : platform::join_all(std::move(kinds))) {
    if (!listed) return std::unexpected(OwnershipError{OwnershipError::EngineUnanswered{listed.error()}});
    objects.insert(objects.end(), listed->begin(), listed->end());
  }
  const std::vector<Ownership> verdicts = judge_ownership(objects, facts);

  HubSurvey survey;
  survey.folder_rows = std::move(folder_rows);
  survey.folder_containers = std::move(folder_containers);
  survey.volume_names = std::move(volume_names);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const LabelledObject& o = objects[i];
    EngineObject object{o.kind, o.name, object_label(o, kComposeProjectLabel), object_folder(o), "", object_label(o, kHubMarkLabel)};
    switch (verdicts[i].owner) {
      case Owner::This: survey.own.push_back(std::move(object)); break;
      case Owner::ThisOldName:
        survey.own.push_back(object);
        object.folder = verdicts[i].folder;
        survey.old_name.push_back(std::move(object));
        break;
      case Owner::OtherFolder:
        if (hub_id && object.mark == *hub_id && !survey.copy_of && !verdicts[i].folder.empty())
          survey.copy_of = verdicts[i].folder;
        if (object.project == facts.project) {
          object.folder = verdicts[i].folder;
          survey.in_project_of_others.push_back(std::move(object));
        }
        break;
      case Owner::Unrelated: break;
    }
  }
  // A registered folder that records this id makes this one a copy, objects or not.
  if (!survey.copy_of) survey.copy_of = registered_original_of(facts);
  // The folder its record names is the hub, whatever another folder that carries its id made.
  if (own_hub_record(folder)) survey.copy_of.reset();
  return survey;
}

std::expected<void, OwnershipError> check_hub_ownership(const fs::path& folder, const HubSurvey& survey,
                                                        bool makes_objects) {
  if (!survey.in_project_of_others.empty()) {
    const std::string project = deployment_project(engine_folder_text(folder));
    std::string other;
    for (const auto& object : survey.in_project_of_others)
      if (!object.folder.empty()) {
        other = object.folder;
        break;
      }
    return std::unexpected(OwnershipError{OwnershipError::ProjectTaken{project, other}});
  }
  if (makes_objects && survey.copy_of)
    return std::unexpected(
        OwnershipError{OwnershipError::CopyOfAnother{*survey.copy_of, (folder / kHubMarkFile).string()}});
  return {};
}

std::optional<std::string> others_in_project_note(const fs::path& folder, const HubSurvey& survey) {
  if (survey.in_project_of_others.empty()) return std::nullopt;
  const std::string project = deployment_project(engine_folder_text(folder));
  for (const auto& object : survey.in_project_of_others)
    if (!object.folder.empty())
      return fmt::format("What the compose project `{}` holds belongs to the hub in {}, not to this folder.", project,
                         object.folder);
  return fmt::format("What the compose project `{}` holds belongs to another hub, not to this folder.", project);
}

std::optional<std::string> others_in_project_note(const fs::path& folder, std::span<const ContainerRecord> others) {
  if (others.empty()) return std::nullopt;
  std::vector<LabelledObject> objects;
  for (const ContainerRecord& record : others) {
    LabelledObject object;
    object.kind = EngineObject::Kind::Container;
    if (record.names && !record.names->empty()) object.name = record.names->front();
    else if (record.id) object.name = *record.id;
    if (record.labels) object.labels = *record.labels;
    objects.push_back(std::move(object));
  }
  const std::vector<Ownership> owners = judge_ownership(objects, ownership_facts(folder, read_hub_mark(folder)));
  HubSurvey survey;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (owners[i].owner != Owner::OtherFolder) continue;
    survey.in_project_of_others.push_back(EngineObject{EngineObject::Kind::Container, objects[i].name, "",
                                                       owners[i].folder, ""});
  }
  return others_in_project_note(folder, survey);
}

}  // namespace zimbrel::core
