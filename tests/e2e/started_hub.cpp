#include "e2e/started_hub.hpp"

#include <algorithm>
#include <sstream>

namespace zimbrel::e2e {

namespace fs = std::filesystem;

// Sorting makes two listings comparable whatever order the engine printed them in; blank lines are
// dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A container's line includes its state, so one that merely stopped also changes the result.
// Volumes have no id, which without_ids relies on.
std::vector<std::string> marked_objects(const std::string& hub_id) {
  const std::string filter = "label=zimbrel.hub=" + hub_id;
  std::vector<std::string> out;
  for (const auto& line : lines_of(docker({"ps", "-a", "--filter", filter, "--format", "{{.ID}} {{.Names}} {{.State}}"}).out))
    out.push_back("container " + line);
  for (const auto& line : lines_of(docker({"volume", "ls", "--filter", filter, "--format", "{{.Name}}"}).out))
    out.push_back("volume " + line);
  for (const auto& line : lines_of(docker({"network", "ls", "--filter", filter, "--format", "{{.ID}} {{.Name}}"}).out))
    out.push_back("network " + line);
  return out;
}

// Containers go first because the engine refuses to remove a volume or network that one still
// uses. `-v` also takes their anonymous volumes.
void remove_marked(const std::string& hub_id) {
  const std::string filter = "label=zimbrel.hub=" + hub_id;
  for (const auto& line : lines_of(docker({"ps", "-aq", "--filter", filter}).out)) docker({"rm", "-f", "-v", line});
  for (const auto& line : lines_of(docker({"volume", "ls", "-q", "--filter", filter}).out)) docker({"volume", "rm", "-f", line});
  for (const auto& line : lines_of(docker({"network", "ls", "-q", "--filter", filter}).out)) docker({"network", "rm", line});
}

// Makes listings comparable after objects were recreated: `container 3f2a lab-db-1 running`
// becomes `container lab-db-1 running`.
std::vector<std::string> without_ids(const std::vector<std::string>& objects) {
  std::vector<std::string> out;
  for (const auto& line : objects) {
    if (line.starts_with("volume ")) {
      out.push_back(line);
      continue;
    }
    // "kind id rest": the id goes.
    const std::size_t kind_end = line.find(' ');
    const std::size_t id_end = line.find(' ', kind_end + 1);
    out.push_back(line.substr(0, kind_end) + line.substr(id_end));
  }
  // The input was ordered by id, so it is sorted again by what is left.
  std::sort(out.begin(), out.end());
  return out;
}

std::string earlier_registry_row(const std::string& id, const std::string& name, const fs::path& folder) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + folder.string() + R"(","kind":"hub","project":")" +
         Sandbox::project_of(folder) + R"(","createdAt":"2026-01-02T03:04:05Z"})";
}

// Replaces the whole registry; with no rows the array is empty.
void write_registry(const Sandbox& box, const std::vector<std::string>& rows) {
  std::string joined;
  for (const auto& row : rows) joined += (joined.empty() ? "" : ",") + row;
  Sandbox::write_file(box.data_dir() / "deployments.json",
                      R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[)" + joined + "]}");
}

std::string id_in(const fs::path& folder) {
  const auto lines = lines_of(slurp(folder / ".zimbrel" / "hub-id"));
  return lines.empty() ? std::string() : lines.front();
}

// The statements go in on stdin, read by `-f -`, and `-T` is needed because stdin is no terminal.
// ON_ERROR_STOP makes a failed statement show in the exit code, and /dev/null keeps the folder's
// own .env out.
RunResult hub_sql(const Sandbox& box, const fs::path& folder, const std::string& project, const std::string& statements) {
  RunOptions options;
  options.input = statements;
  return box.compose(folder, {"--project-name", project, "--env-file", "/dev/null", "exec", "-T", "db", "psql", "-v",
                              "ON_ERROR_STOP=1", "-qAt", "-U", "postgres", "-d", "postgres", "-f", "-"},
                     options);
}

void give_own_port(const fs::path& copy) {
  const std::string key = "exposed_http_port: ";
  const std::string profile = slurp(copy / "hub_config.yaml");
  const std::size_t at = profile.find(key);
  if (at == std::string::npos) return;
  // The value runs from the end of the key to the line's end: for `exposed_http_port: 8080` at 0,
  // the newline is at 23 and the key is 19 long, giving 4 characters.
  const std::string port = profile.substr(at + key.size(), profile.find('\n', at) - at - key.size());
  const std::string own = std::to_string(free_port());
  // Both files have to change together, or the compose file would still publish the port of the
  // hub it was copied from.
  for (const char* file : {"hub_config.yaml", "docker-compose.yaml"}) {
    std::string text = slurp(copy / file);
    for (std::size_t found; (found = text.find(port)) != std::string::npos;) text.replace(found, port.size(), own);
    Sandbox::write_file(copy / file, text);
  }
}

std::expected<StartedHub, std::string> start_hub_with_row(const Sandbox& box, const std::string& name,
                                                         const fs::path& folder, const std::string& kept) {
  StartedHub hub;
  hub.name = name;
  hub.folder = folder;
  hub.project = Sandbox::project_of(folder);
  hub.network = "zimbrel-wh-" + hub.project;
  hub.kept = kept;
  StandinHub standin;
  standin.port = free_port();
  standin.network = hub.network;
  Sandbox::write_file(folder / "hub_config.yaml", standin_hub_profile(standin));
  if (auto failed = start_standin_hub(box, folder)) return std::unexpected(*failed);
  // The id is read after the start, and the listing below depends on it.
  hub.id = id_in(folder);
  if (hub.id.empty()) return std::unexpected("no id file in " + folder.string());
  // `kept` goes between single quotes unescaped, so it must hold none itself.
  const RunResult row = hub.sql(box, "CREATE TABLE keep_me (v text);\nINSERT INTO keep_me VALUES ('" + kept + "');\n");
  if (!row.ok()) return std::unexpected("the row: " + row.describe());
  hub.objects = marked_objects(hub.id);
  if (hub.objects.empty()) return std::unexpected("nothing carries the mark " + hub.id);
  return hub;
}

}  // namespace zimbrel::e2e
