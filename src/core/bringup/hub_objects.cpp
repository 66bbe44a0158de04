/*
 * Lists what the engine holds of a hub, removes it, and finds what a compose project holds that
 * belongs to others. A removal surveys the objects, checks that the project is not another
 * folder's, runs compose down, removes each surveyed object by name, then surveys again. That
 * second survey decides whether the removal succeeded; failures of single removals are kept only
 * to explain what it still finds. The check must come before compose down, which acts on the whole
 * project.
 */
#include "core/bringup/hub_objects.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bringup/hub_ownership.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

using Kind = EngineObject::Kind;

// An empty answer means success. A run that gave no result and a child that exited with a failure
// both become text, so callers test one string.
std::string run_failure(const std::expected<CapturedOutput, std::string>& run) {
  if (!run) return run.error();
  if (!run->status.success()) return child_failure_text(*run);
  return "";
}

// Whether a removal failed only because the object was gone already (compose took it).
bool was_gone(const std::string& failure) {
  // Lowered by hand, ASCII letters only, so that "No such volume" and "no such volume" match alike
  // whatever the locale.
  std::string lower = failure;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.find("no such") != std::string::npos || lower.find("not found") != std::string::npos;
}

// Why a volume is still there: the containers that use it.
std::string volume_holders(const std::string& volume, const std::string& failure) {
  // `--all` matters: a stopped container holds its volume as a running one does.
  platform::Command command = new_engine_command();
  command.args = {"ps", "--all", "--filter", "volume=" + volume, "--format", "{{.Names}}"};
  auto listed = run_with_deadline(std::move(command), inspect_deadline());
  std::vector<std::string> holders;
  if (listed && listed->status.success()) {
    std::vector<std::string> names;
    std::string_view rest = listed->out;
    while (auto line = platform::next_nonblank_line(rest)) names.emplace_back(platform::trim_ascii(*line));
    std::map<std::string, std::string> projects;
    // An inspection without a name is a usage error, so it is skipped when nothing was listed.
    if (!names.empty()) {
      platform::Command inspection = new_engine_command();
      inspection.args = {"container", "inspect"};
      inspection.args.insert(inspection.args.end(), names.begin(), names.end());
      auto inspected = run_with_deadline(std::move(inspection), inspect_deadline());
      // The exit status is deliberately not required to be success: a container that vanished
      // since the listing fails the run, while the others are still printed. The parser drops the
      // leading "/" of a container's name, so the keys here match the names listed above.
      if (inspected)
        for (const auto& object : labelled_objects_from_inspect(Kind::Container, inspected->out))
          if (auto p = object.labels.find(std::string(kComposeProjectLabel)); p != object.labels.end())
            projects.emplace(object.name, p->second);
    }
    // Goes by the listed names, not by the projects found, so a container whose inspection gave no
    // project is still named.
    for (const auto& name : names) {
      const auto project = projects.find(name);
      holders.push_back(project == projects.end() || project->second.empty()
                            ? fmt::format("the container {}", name)
                            : fmt::format("the container {} of the project {}", name, project->second));
    }
  }
  if (!holders.empty()) return fmt::format("in use by {}", fmt::join(holders, ", "));
  return failure.empty() ? std::string("still there after its removal") : failure;
}

}  // namespace

std::string engine_object_text(const EngineObject& object) {
  const char* kind = object.kind == Kind::Container ? "container" : object.kind == Kind::Volume ? "volume" : "network";
  if (object.why.empty()) return fmt::format("the {} {}", kind, object.name);
  return fmt::format("the {} {} ({})", kind, object.name, object.why);
}

std::vector<std::string> old_name_texts(const std::vector<EngineObject>& objects) {
  std::vector<std::string> texts;
  for (const EngineObject& object : objects) {
    // The survey puts a project's name in `folder` when an old object names no folder, and a
    // separator tells the two apart: "/srv/hub" reads "made in /srv/hub", while "hub" reads "made
    // as the project hub".
    const bool path = object.folder.find('/') != std::string::npos || object.folder.find('\\') != std::string::npos;
    EngineObject shown = object;
    shown.why = path ? fmt::format("made in {}", object.folder) : fmt::format("made as the project {}", object.folder);
    texts.push_back(engine_object_text(shown));
  }
  return texts;
}

std::expected<std::vector<EngineObject>, std::string> list_hub_objects(const fs::path& folder,
                                                                       std::optional<std::string> hub_id) {
  // Without an id, the survey reads the folder's id file strictly: an unreadable one is an error
  // here, not a hub without objects.
  auto survey = survey_hub_objects(folder, std::move(hub_id));
  if (!survey) return std::unexpected(survey.error().message());
  return std::move(survey->own);
}

std::expected<std::vector<EngineObject>, HubObjectsRemovalError> remove_hub_objects(const fs::path& folder) {
  // Taken before anything is removed: it is both the list of what to remove and the only source of
  // the old-name objects answered at the end.
  auto survey = survey_hub_objects(folder);
  if (!survey) return std::unexpected(HubObjectsRemovalError{false, survey.error().message()});
  // Compose acts on the whole project: never on one that holds another folder's objects.
  if (auto refused = check_hub_ownership(folder, *survey, false); !refused)
    return std::unexpected(HubObjectsRemovalError{false, refused.error().message()});
  // Errors up to and including this one carry false for `stack_taken_down`; later ones carry true.
  if (auto down = compose_down_with_volumes(folder); !down) return std::unexpected(HubObjectsRemovalError{false, down.error()});
  // What compose did not take: what the hub made under an old name, the restore's safety copies,
  // a job or copy container left behind.
  std::map<std::string, std::string> failures;  // by object name
  // The survey's order puts containers first, which frees the volumes and networks they use.
  // Objects compose already took are tried too, and their "no such" failure is dropped. A failure
  // does not end the loop, so one stuck object does not keep the rest.
  for (const EngineObject& object : survey->own) {
    platform::Command command = new_engine_command();
    if (object.kind == Kind::Container) command.args = {"rm", "--force", "--volumes", object.name};
    if (object.kind == Kind::Volume) command.args = {"volume", "rm", object.name};
    if (object.kind == Kind::Network) command.args = {"network", "rm", object.name};
    const std::string failure = run_failure(run_with_deadline(std::move(command), kObjectRemovalDeadline));
    if (!failure.empty() && !was_gone(failure)) failures.emplace(object.name, failure);
  }
  const std::optional<std::string> hub_id = read_hub_mark(folder);
  // Asks the engine again instead of relying on the exit codes above.
  auto left = list_hub_objects(folder, hub_id);
  if (!left) return std::unexpected(HubObjectsRemovalError{true, left.error()});
  if (left->empty()) return std::move(survey->old_name);
  std::vector<std::string> texts;
  for (EngineObject& object : *left) {
    const auto failure = failures.find(object.name);
    // Empty when the removal reported success or the object as gone, or when the object was not in
    // the first survey.
    const std::string said = failure == failures.end() ? std::string() : failure->second;
    object.why = object.kind == Kind::Volume ? volume_holders(object.name, said)
                 : said.empty()              ? std::string("still there after its removal")
                                             : said;
    texts.push_back(engine_object_text(object));
  }
  // With one volume left this reads: "one object of this deployment is still there: the volume
  // data (in use by the container web)".
  return std::unexpected(HubObjectsRemovalError{true, fmt::format("{} of this deployment {} still there: {}",
                                                                  texts.size() == 1 ? "one object" : "some objects",
                                                                  texts.size() == 1 ? "is" : "are",
                                                                  fmt::join(texts, "; "))});
}

std::expected<std::vector<EngineObject>, std::string> foreign_project_objects(std::string_view project,
                                                                              const std::optional<std::string>& hub_id,
                                                                              std::string_view folder_text) {
  std::vector<EngineObject> objects;
  if (project.empty()) return objects;
  const std::string filter = fmt::format("{}={}", kComposeProjectLabel, project);
  // Whether the project has any container, this hub's own included. The loop must list containers
  // before networks, because the network rule below reads this.
  bool containers = false;
  for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
    auto listed = list_labelled_objects(kind, {filter});
    if (!listed) return std::unexpected(listed.error());
    if (kind == Kind::Container) containers = !listed->empty();
    for (const LabelledObject& o : *listed) {
      // A missing label and an empty one read the same.
      const auto label = [&](std::string_view key) {
        const auto found = o.labels.find(std::string(key));
        return found == o.labels.end() ? std::string() : found->second;
      };
      const std::string mark = label(kHubMarkLabel);
      std::string folder = label(kHubFolderLabel);
      if (folder.empty()) folder = label(kComposeFolderLabel);
      // Compares the text exactly, so `folder_text` must be spelled as the labels spell it;
      // another path to the same folder counts as another folder.
      const bool here = folder == folder_text;
      // This hub's own, as on a second run of a creation that was cut short.
      if (hub_id && mark == *hub_id && (here || folder.empty())) continue;
      // An object made before marks is this folder's when compose recorded the folder on it.
      if (mark.empty() && kind == Kind::Container && here) continue;
      // A network alone, of no hub and with no container of the project, holds nothing to take
      // over: compose uses it as it finds it (as a network made for the hub beforehand).
      if (mark.empty() && kind == Kind::Network && !containers) continue;
      // What reaches this point would be taken over. With id A in /srv/a, a volume marked A and
      // naming /srv/b is listed, as is an unmarked volume even when it names /srv/a. Without a
      // `hub_id`, every marked object is listed.
      objects.push_back(EngineObject{kind, o.name, label(kComposeProjectLabel), folder, "", mark});
    }
  }
  return objects;
}

}  // namespace zimbrel::core
