#include "core/bringup/hub_objects.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectLabel = "com.docker.compose.project";
constexpr std::string_view kFolderLabel = "com.docker.compose.project.working_dir";

using Kind = EngineObject::Kind;

struct Row {
  EngineObject object;
  std::string mark;    // the zimbrel.hub label, "" without one
  std::string folder;  // compose's working folder label, "" without one
};

std::vector<std::string> listing_args(Kind kind, std::string_view filter) {
  const std::string fields = fmt::format("\t{{{{.Label \"{}\"}}}}\t{{{{.Label \"{}\"}}}}\t{{{{.Label \"{}\"}}}}",
                                         kHubMarkLabel, kProjectLabel, kFolderLabel);
  const std::string filter_arg = "label=" + std::string(filter);
  switch (kind) {
    case Kind::Container: return {"ps", "--all", "--filter", filter_arg, "--format", "{{.Names}}" + fields};
    case Kind::Volume: return {"volume", "ls", "--filter", filter_arg, "--format", "{{.Name}}" + fields};
    case Kind::Network: return {"network", "ls", "--filter", filter_arg, "--format", "{{.Name}}" + fields};
  }
  return {};
}

// The engine's "<no value>" for a label an object does not carry reads as none.
std::string label_value(std::string_view text) {
  text = platform::trim_ascii(text);
  return text == "<no value>" ? std::string() : std::string(text);
}

std::expected<std::vector<Row>, std::string> list_rows(Kind kind, std::string_view filter) {
  platform::Command command = new_engine_command();
  command.args = listing_args(kind, filter);
  auto listed = run_with_deadline(std::move(command), inspect_deadline());
  if (!listed) return std::unexpected(listed.error());
  if (!listed->status.success()) return std::unexpected(child_failure_text(*listed));
  std::vector<Row> rows;
  std::string_view rest = listed->out;
  while (auto line = platform::next_nonblank_line(rest)) {
    std::vector<std::string> fields;
    std::string_view text = *line;
    for (std::size_t tab; (tab = text.find('\t')) != std::string_view::npos; text.remove_prefix(tab + 1))
      fields.emplace_back(text.substr(0, tab));
    fields.emplace_back(text);
    fields.resize(4);
    const std::string name(platform::trim_ascii(fields[0]));
    if (name.empty()) continue;
    rows.push_back(Row{EngineObject{kind, name, label_value(fields[2]), label_value(fields[3]), ""},
                       label_value(fields[1]), label_value(fields[3])});
  }
  return rows;
}

// Appends the rows' objects that are not listed yet.
void add_objects(std::vector<EngineObject>& objects, const std::vector<Row>& rows, const auto& keep) {
  for (const Row& row : rows) {
    if (!keep(row)) continue;
    const bool listed = std::ranges::any_of(objects, [&](const EngineObject& o) {
      return o.kind == row.object.kind && o.name == row.object.name;
    });
    if (!listed) objects.push_back(row.object);
  }
}

std::string run_failure(const std::expected<CapturedOutput, std::string>& run) {
  if (!run) return run.error();
  if (!run->status.success()) return child_failure_text(*run);
  return "";
}

// Why a volume is still there: the containers that use it.
std::string volume_holders(const std::string& volume, const std::string& failure) {
  platform::Command command = new_engine_command();
  command.args = {"ps", "--all", "--filter", "volume=" + volume, "--format",
                  fmt::format("{{{{.Names}}}}\t{{{{.Label \"{}\"}}}}", kProjectLabel)};
  auto listed = run_with_deadline(std::move(command), inspect_deadline());
  std::vector<std::string> holders;
  if (listed && listed->status.success()) {
    std::string_view rest = listed->out;
    while (auto line = platform::next_nonblank_line(rest)) {
      const std::string_view text = *line;
      const auto tab = text.find('\t');
      const std::string name(platform::trim_ascii(text.substr(0, tab)));
      const std::string project = tab == std::string_view::npos ? "" : label_value(text.substr(tab + 1));
      holders.push_back(project.empty() ? fmt::format("the container {}", name)
                                        : fmt::format("the container {} of the project {}", name, project));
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

std::expected<std::vector<EngineObject>, std::string> list_hub_objects(const fs::path& folder,
                                                                       std::optional<std::string> hub_id) {
  if (!hub_id) hub_id = read_hub_mark(folder);
  const std::string folder_text = engine_folder_text(folder);
  const std::string project = compose_project_name(folder_text);
  std::vector<EngineObject> objects;
  for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
    if (hub_id) {
      auto marked = list_rows(kind, hub_mark_label(*hub_id));
      if (!marked) return std::unexpected(marked.error());
      add_objects(objects, *marked, [](const Row&) { return true; });
    }
    if (project.empty()) continue;
    auto labelled = list_rows(kind, fmt::format("{}={}", kProjectLabel, project));
    if (!labelled) return std::unexpected(labelled.error());
    add_objects(objects, *labelled, [&](const Row& row) {
      if (!row.mark.empty() && row.mark != hub_id) return false;
      return kind != Kind::Container || row.folder == folder_text;
    });
  }
  return objects;
}

std::expected<void, HubObjectsRemovalError> remove_hub_objects(const fs::path& folder) {
  if (auto down = compose_down_with_volumes(folder); !down) return std::unexpected(HubObjectsRemovalError{false, down.error()});
  const std::optional<std::string> hub_id = read_hub_mark(folder);
  std::map<std::string, std::string> failures;  // by object name
  if (hub_id) {
    for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
      auto marked = list_rows(kind, hub_mark_label(*hub_id));
      if (!marked) return std::unexpected(HubObjectsRemovalError{true, marked.error()});
      for (const Row& row : *marked) {
        platform::Command command = new_engine_command();
        if (kind == Kind::Container) command.args = {"rm", "--force", "--volumes", row.object.name};
        if (kind == Kind::Volume) command.args = {"volume", "rm", row.object.name};
        if (kind == Kind::Network) command.args = {"network", "rm", row.object.name};
        const std::string failure = run_failure(run_with_deadline(std::move(command), kObjectRemovalDeadline));
        if (!failure.empty()) failures.emplace(row.object.name, failure);
      }
    }
  }
  auto left = list_hub_objects(folder, hub_id);
  if (!left) return std::unexpected(HubObjectsRemovalError{true, left.error()});
  if (left->empty()) return {};
  std::vector<std::string> texts;
  for (EngineObject& object : *left) {
    const auto failure = failures.find(object.name);
    const std::string said = failure == failures.end() ? std::string() : failure->second;
    object.why = object.kind == Kind::Volume ? volume_holders(object.name, said)
                 : said.empty()              ? std::string("still there after its removal")
                                             : said;
    texts.push_back(engine_object_text(object));
  }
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
  for (Kind kind : {Kind::Container, Kind::Volume, Kind::Network}) {
    auto labelled = list_rows(kind, fmt::format("{}={}", kProjectLabel, project));
    if (!labelled) return std::unexpected(labelled.error());
    add_objects(objects, *labelled, [&](const Row& row) {
      if (hub_id && row.mark == *hub_id) return false;
      // An object made before marks is this folder's when compose recorded the folder on it.
      if (row.mark.empty() && kind == Kind::Container && row.folder == folder_text) return false;
      return true;
    });
  }
  return objects;
}

}  // namespace zimbrel::core
