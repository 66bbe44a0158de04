/*
 * Tells what kind of deployment a folder holds and works out which files, folders and links belong
 * to it. deployment_kind_of_folder decides the kind from marker files; collect_deployment_files
 * takes a kind and gathers fixed names, names recorded in the lock and, for a hub, names from its
 * configuration. Data folders come from user-written text, so check_removable_path has
 * check_data_path judge each one before it is accepted. The functions here only return names and
 * paths and remove nothing themselves.
 */
#include "core/state/deployment_kind.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "core/config/hub.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/paths_inside.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "records/hub_config.hpp"
#include "records/json_documents.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

namespace {

// Looks at the entry itself without following a link, so a link that leads nowhere still counts as
// there.
bool exists_any(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Follows links: a link to a regular file counts, and a failed look counts as no.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string_view deployment_kind_words(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::Hub: return "hub";
    case DeploymentKind::PluginEngine: return "plugin engine";
    case DeploymentKind::CoordinationServer: return "coordination server";
  }
  return "hub";
}

std::string_view deployment_kind_text(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::Hub: return "hub";
    case DeploymentKind::PluginEngine: return "engine";
    case DeploymentKind::CoordinationServer: return "coord";
  }
  return "hub";
}

// The order decides. Every kind can have a docker-compose.yaml, so that file is asked last: a
// folder with it and configs/ostel.yaml is a coordination server, and only a folder with none of
// the other markers is a plugin engine by its compose file alone.
std::optional<DeploymentKind> deployment_kind_of_folder(const std::filesystem::path& folder) {
  if (exists_any(folder / "hub_config.yaml")) return DeploymentKind::Hub;
  if (is_regular(folder / "configs" / "ostel.yaml")) return DeploymentKind::CoordinationServer;
  if (is_regular(folder / "configs" / "deployer.yaml")) return DeploymentKind::PluginEngine;
  if (is_regular(folder / "docker-compose.yaml")) return DeploymentKind::PluginEngine;
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A host becomes one folder name under mounts/. An empty one or "." would name mounts/ itself, and
// ".." or a separator would lead to some other folder.
bool plain_host(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::string_view refusal_kind_text(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::AbsolutePath: return "it is an absolute path, outside the deployment folder";
    case RefusalKind::PointsOutside: return "it points outside the deployment folder";
    case RefusalKind::DeploymentFolder: return "it is the deployment folder itself";
    case RefusalKind::OwnFile: return "it is one of the deployment's own files, not data";
    case RefusalKind::SymbolicLink: return "it is a symbolic link, which may lead anywhere";
    case RefusalKind::HoldsHome: return "it is the user's home folder, or holds it";
  }
  return "it points outside the deployment folder";
}

std::optional<fs::path> user_home_folder() { return platform::home_folder(platform::system_environment()); }

// Judges the text first, then what is on the disk. The result has three forms: nothing when the
// text is blank or nothing stands at the path, a refusal with its reason, or the canonical path of
// something strictly inside the folder.
DataPathVerdict check_data_path(const fs::path& folder, std::string_view text, const std::optional<fs::path>& home) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::monostate{};
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (text.front() == '/' || text.front() == '\\' || text.front() == '~') return RefusalKind::AbsolutePath;
  // Catches drive letters, as in "C:\data" and also "C:data", on every platform. The test below
  // 0x80 keeps out bytes that isalpha may call letters in some locales.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) &&
      static_cast<unsigned char>(text[0]) < 0x80)
    return RefusalKind::AbsolutePath;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Both slashes separate on every platform. Empty pieces and "." are dropped, so "./data//pg/"
  // gives "data" and "pg". The start moves one past each separator, and past the size after the
  // last piece, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which reads as if it stayed inside: if "a" is
    // a link, the real path may not.
    if (part == "..") return RefusalKind::PointsOutside;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // Reached by texts such as "." or "./", which leave no piece.
  if (parts.empty()) return RefusalKind::DeploymentFolder;
  static constexpr std::string_view own[] = {"mounts", "configs", "hub_lock.json", "hub_config.yaml",
                                             "docker-compose.yaml", "docker-compose.yaml.bak", "hub_credentials.json",
                                             "hub_credentials.deregistered.json", "reporter.json", "mesh.env",
                                             "secrets", "overrides", "facts", ".zimbrel", ".reporter-rescue"};
  // Only the first piece is compared, which refuses everything below these names too: "configs/x"
  // is refused, while "data/configs" is not.
  for (auto name : own)
    if (parts.front() == name) return RefusalKind::OwnFile;
  fs::path joined = folder;
  for (const auto& part : parts) joined /= part;
  std::error_code ec;
  const auto status = fs::symlink_status(joined, ec);
  if (ec || !fs::exists(status)) return std::monostate{};
  // This sees a link only at the last piece. A link at an earlier piece is resolved by canonical
  // below, and the comparison with the folder then refuses it if it led outside.
  if (fs::is_symlink(status)) return RefusalKind::SymbolicLink;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return RefusalKind::PointsOutside;
  // The folder is resolved as well, since it may itself be reached through a link and would then
  // not match a resolved path.
  const fs::path base = fs::canonical(folder, ec);
  if (ec || canonical == base || !lies_inside(canonical, base)) return RefusalKind::PointsOutside;
  if (home) {
    const fs::path home_canonical = fs::weakly_canonical(*home, ec);
    // The arguments are the other way round from the test above: the question is whether the home
    // folder lies in the data folder, since removing the data would take it along.
    if (!ec && lies_inside(home_canonical, canonical)) return RefusalKind::HoldsHome;
  }
  return canonical;
}

DataPaths check_removable_path(const fs::path& folder, const records::HubConfig& hub,
                               const std::optional<fs::path>& home) {
  DataPaths out;
  std::vector<fs::path> accepted;
  for (const auto* mount : {&hub.db.mount, &hub.minio.mount}) {
    if (!*mount) continue;
    // A verdict of nothing matches neither branch below, so a blank or absent data folder appears
    // in neither list.
    const DataPathVerdict verdict = check_data_path(folder, **mount, home);
    if (const auto* path = std::get_if<fs::path>(&verdict)) accepted.push_back(*path);
    if (const auto* refusal = std::get_if<RefusalKind>(&verdict))
      out.refused.push_back({**mount, std::string(refusal_kind_text(*refusal)), *refusal});
  }
  // Paths sort piece by piece, so a folder comes before everything in it. The loop below depends
  // on this: of "data" and "data/pg" it keeps "data" first, then drops "data/pg" as already
  // covered.
  std::sort(accepted.begin(), accepted.end());
  accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
  for (auto& path : accepted) {
    const bool inside_kept =
        std::any_of(out.accepted.begin(), out.accepted.end(), [&](const fs::path& kept) { return lies_inside(path, kept); });
    if (!inside_kept) out.accepted.push_back(std::move(path));
  }
  return out;
}

// The views point into the strings of `names`, which must outlive the result. Both lists keep the
// set's sorted order.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> split_core_record_files(
    const std::set<std::string>& names) {
  std::pair<std::vector<std::string_view>, std::vector<std::string_view>> out;
  for (const auto& name : names) {
    const bool core = std::find(std::begin(kCoreRecordFiles), std::end(kCoreRecordFiles), name) !=
                      std::end(kCoreRecordFiles);
    (core ? out.first : out.second).push_back(name);
  }
  return out;
}

// Names are relative to the folder, with forward slashes, and are listed whether or not the file
// exists; folders and links are listed only when they stand. A null `hub` leaves out whatever
// needs the configuration, `generated` included.
DeploymentFiles collect_deployment_files(const fs::path& folder, DeploymentKind kind, const records::HubConfig* hub,
                                         std::span<const std::string> generated, const std::optional<fs::path>& home) {
  DeploymentFiles out;
  const std::string compose = "docker-compose.yaml";
  out.names = {compose, compose + ".bak", compose + ".tmp"};
  std::set<std::string> services;
  if (kind == DeploymentKind::PluginEngine) {
    out.names.insert({"configs/deployer.yaml", "configs/mesh.yaml"});
  } else if (kind == DeploymentKind::CoordinationServer) {
    out.names.insert("configs/ostel.yaml");
  } else {
    out.names.insert({"hub_config.yaml", "hub_lock.json", "hub_lock.json.unreadable", "hub_credentials.json",
                      "hub_credentials.deregistered.json", "reporter.json", "reporter.json.partial", "mesh.env",
                      "secrets/redeem-tokens-taken.json"});
    // A lock that is missing or cannot be read stays empty, and the collection goes on with the
    // names known without it.
    records::Lock lock;
    if (auto text = platform::read_text_file(folder / "hub_lock.json", kLockFileLimit))
      if (auto parsed = records::parse_hub_lock(*text)) lock = std::move(*parsed);
    for (const auto& [file, digest] : lock.files) out.names.insert(file);
    // The lock's services are added to the configured ones, so files of a service no longer in the
    // configuration are still found.
    for (const auto& [name, rendering] : lock.rendered) services.insert(name);
    for (const auto& [name, described] : lock.described) services.insert(name);
    // A checkout key names one folder under mounts/; anything else ("", ".", a path) would name more.
    for (const auto& checkout : lock.checkouts) {
      if (!plain_host(checkout)) continue;
      if (auto path = join_inside_folder(folder, "mounts/" + checkout)) out.dirs.push_back(*path);
    }
    if (hub) {
      out.names.insert(generated.begin(), generated.end());
      for (const auto& [name, block] : hub->services) {
        if (!is_deployable(block)) continue;
        services.insert(block.host);
        // An override decides alone when there is one: a relative path counts as from source, an
        // absolute one does not, whatever `source` says.
        const bool from_source = block.source_override ? !fs::path(*block.source_override).is_absolute()
                                                       : block.source.has_value();
        if (!block.mount_github || !from_source || !plain_host(block.host)) continue;
        if (auto mounts = join_inside_folder(folder, "mounts")) {
          const fs::path link = *mounts / block.host;
          std::error_code ec;
          // Only a link is listed, and apart from the folders, because is_folder follows links and
          // would take it for the folder it leads to. A real folder of that name is not added
          // here.
          if (fs::is_symlink(fs::symlink_status(link, ec)) && !ec) out.links.push_back(link);
        }
      }
      // Refusals are dropped here; a caller that wants to show them has to call
      // check_removable_path itself.
      for (auto& path : check_removable_path(folder, *hub, home).accepted) out.dirs.push_back(std::move(path));
    }
    for (const auto& s : services) {
      out.names.insert("configs/" + s + ".yaml");
      out.names.insert("facts/" + s + ".yaml");
      out.names.insert("overrides/" + s + ".yaml");
    }
  }
  // The temporary files the writer of any of these names left when it was cut short.
  std::set<std::string> parents;
  // "configs/mesh.yaml" gives "configs" and a top-level name gives "". The generic form keeps
  // forward slashes, so the names put together below match those in the set.
  for (const auto& name : out.names) parents.insert(fs::path(name).parent_path().generic_string());
  // Held apart until the scan is over, so that entries are matched against the known names and not
  // against temporary files found on the way.
  std::vector<std::string> temporary;
  for (const auto& parent : parents) {
    const auto dir = parent.empty() ? std::optional<fs::path>(folder) : join_inside_folder(folder, parent);
    std::error_code ec;
    // A parent that is itself a link is skipped, so the scan does not list a folder elsewhere.
    if (!dir || !fs::is_directory(fs::symlink_status(*dir, ec)) || ec) continue;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      const auto sibling = platform::read_temporary_sibling_name(entry);
      if (!sibling) continue;
      const std::string prefix = parent.empty() ? std::string() : parent + "/";
      // A temporary file counts only when the name it was to replace is listed; others in the same
      // folder are left alone.
      if (out.names.contains(prefix + sibling->target)) temporary.push_back(prefix + entry);
    }
  }
  out.names.insert(temporary.begin(), temporary.end());
  for (auto own : {".zimbrel", ".reporter-rescue"})
    if (auto path = join_inside_folder(folder, own)) out.dirs.push_back(*path);
  // Checkouts and the two folders just above were added without a look at the disk.
  std::erase_if(out.dirs, [](const fs::path& p) { return !is_folder(p); });
  // unique removes only equal neighbours, so the sort has to come first.
  std::sort(out.dirs.begin(), out.dirs.end());
  out.dirs.erase(std::unique(out.dirs.begin(), out.dirs.end()), out.dirs.end());
  return out;
}

}  // namespace zimbrel::core
