/*
 * Works out what a deployment owns in its folder and deletes it. remove_written_files deletes
 * nothing, whatever its name suggests: it resolves the folder, finds its kind and profile, and
 * turns the collected files into a RemovalPlan to show. remove_deployment_files does the deleting
 * from a DeploymentFiles list and gathers failures as texts, so that one stubborn entry does not
 * hide the others. The plan asks folder_may_go whether the folder itself can go, while the removal
 * is told so by its caller.
 */
#include "core/bringup/removal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/compose.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/paths_inside.hpp"
#include "core/state/profile.hpp"
#include "platform/descriptor.hpp"
#include "platform/process_text.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// The text is for messages and plans only. It may differ from the path's real bytes, so it must
// not be turned back into a path to remove.
std::string display(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// Decides whether remove_tree_clearing_read_only gets a second try. Other errors, such as a busy
// folder, are not cured by new permission bits and are reported at once.
bool is_permission_failure(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         (ec.category() == std::system_category() && (ec.value() == EPERM || ec.value() == EACCES));
}

// Counts the names in a relative path: "a/b/c" has two slashes and so depth 3.
std::size_t depth(const std::string& relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// Every folder between the deployment folder and the relative path, not the path itself.
void add_ancestors(std::string_view relative, std::set<std::string>& out) {
  // For "a/b/c" this adds "a" and then "a/b". A slash at position 0 is passed over, since the text
  // before it is empty.
  for (auto cut = relative.find('/'); cut != std::string_view::npos; cut = relative.find('/', cut + 1))
    if (cut > 0) out.emplace(relative.substr(0, cut));
}

// Gathers the parents of all owned paths in one set, so that a parent shared by many files is
// tried once. Owned folders and links come as full paths, owned names as paths relative to the
// folder.
void remove_emptied_parents(const fs::path& folder, const DeploymentFiles& files) {
  std::set<std::string> ancestors;
  const auto add_path = [&](const fs::path& path) {
    // The folder itself and paths outside it add nothing, which keeps parents above the deployment
    // folder out of the set.
    if (!lies_inside(path, folder) || path == folder) return;
    add_ancestors(path.lexically_relative(folder).generic_string(), ancestors);
  };
  for (const auto& dir : files.dirs) add_path(dir);
  for (const auto& link : files.links) add_path(link);
  for (const auto& name : files.names) add_ancestors(name, ancestors);
  std::vector<std::string> ordered(ancestors.begin(), ancestors.end());
  // Deepest first, because a folder can only become empty once its subfolders are gone: "a/b"
  // (depth 2) has to go before "a" (depth 1).
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const auto& relative : ordered) {
    if (auto path = join_inside_folder(folder, relative)) {
      // symlink_status keeps out a link that points at a folder, since fs::remove would delete the
      // link. Errors are dropped: a parent that still holds something is meant to stay.
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(*path, ignored))) fs::remove(*path, ignored);  // only when empty
    }
  }
}

}  // namespace

std::string RemoveTreeError::message() const {
  if (const auto* e = std::get_if<RemovalFailed>(&value)) return fmt::format("{}: {}", e->path, e->error.message());
  const auto& e = std::get<StillFailed>(value);
  return fmt::format(
      "{}: {}. Docker created this as root; Zimbrel tried to hand it back ({}) and still could not remove it: {}",
      e.path, e.first.message(), e.step, e.second);
}

// Works by recursion and stops at the first error, so part of the tree may already have new
// permissions when it fails.
std::expected<void, std::error_code> clear_readonly_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  // A link's target may lie outside the tree, and removing a link needs write access to its parent
  // folder, not to the link.
  if (status.type() == fs::file_type::symlink) return {};
  const fs::perms write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const bool folder = status.type() == fs::file_type::directory;
  // One write bit of any kind is enough to leave an entry alone. A folder of mode 0555 becomes
  // 0755 and a file of mode 0444 becomes 0644, but 0464 stays as it is.
  if ((status.permissions() & write_bits) == fs::perms::none) {
    fs::perms add = fs::perms::owner_write;
    if (folder) add |= fs::perms::owner_read | fs::perms::owner_exec;
    // This has to come before the listing below: a folder of mode 0000 cannot be opened by its
    // owner until the read and search bits are set.
    fs::permissions(path, add, fs::perm_options::add | fs::perm_options::nofollow, ec);
    if (ec) return std::unexpected(ec);
  }
  if (!folder) return {};
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    if (auto below = clear_readonly_tree(it->path()); !below) return below;
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before its own
  // check runs and the error is seen here.
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, RemoveTreeError> remove_tree_clearing_read_only(const fs::path& path) {
  const std::string text = display(path);
  std::error_code first;
  // A path that does not exist is no error for remove_all, so a tree that is already gone counts
  // as removed.
  fs::remove_all(path, first);
  if (!first) return {};
  if (!is_permission_failure(first)) return std::unexpected(RemoveTreeError{RemoveTreeError::RemovalFailed{text, first}});
  // No second removal is tried when clearing fails, so the same text serves as the step and as the
  // error that followed.
  if (auto cleared = clear_readonly_tree(path); !cleared) {
    const std::string step = fmt::format("could not clear read-only files: {}", cleared.error().message());
    return std::unexpected(RemoveTreeError{RemoveTreeError::StillFailed{text, step, first, step}});
  }
  std::error_code second;
  fs::remove_all(path, second);
  if (!second) return {};
  return std::unexpected(
      RemoveTreeError{RemoveTreeError::StillFailed{text, "clearing read-only files", first, second.message()}});
}

std::expected<DestroyOutcome, DestroyError> remove_deployment_files(const fs::path& folder,
                                                                    const DeploymentFiles& files, bool may_go) {
  // Shared by all the steps below. Folders and links that fail are noted here and the work goes
  // on.
  std::vector<std::string> failures;
  for (const auto& dir : files.dirs)
    if (auto removed = remove_tree_clearing_read_only(dir); !removed) failures.push_back(removed.error().message());
  for (const auto& link : files.links) {
    // unlink takes the link and never its target. rmdir is the second try, for an entry that is a
    // real folder, and succeeds only when that is empty.
    if (::unlink(link.c_str()) == 0) continue;
    if (::rmdir(link.c_str()) == 0) continue;
    failures.push_back(fmt::format("{}: {}", display(link), platform::last_os_error().message()));
  }
  const auto [core_records, others] = split_core_record_files(files.names);
  // The answer covers everything noted so far, not just these names. If one owned folder failed
  // above, the other names are still tried, but the first call answers false and the core records
  // stay in place.
  const auto remove_names = [&](const std::vector<std::string_view>& names) {
    for (auto name : names)
      if (auto failure = remove_listed_path(folder, name)) failures.push_back(std::move(*failure));
    return failures.empty();
  };
  const auto not_removed = [&] {
    return std::unexpected(DestroyError{DestroyError::FilesNotRemoved{fmt::format("{}", fmt::join(failures, "; "))}});
  };
  if (!remove_names(others)) return not_removed();
  if (!remove_names(core_records)) return not_removed();
  // Comes after the names, because their parents cannot be empty before that.
  remove_emptied_parents(folder, files);
  if (!may_go) return DestroyOutcome{};
  std::error_code ec;
  // A folder that went meanwhile is gone all the same.
  if (fs::remove(folder, ec) || !ec) return DestroyOutcome{{}, true};
  const std::error_code removal = ec;
  std::vector<std::string> leftovers;
  std::error_code listing;
  for (fs::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing))
    leftovers.push_back(platform::utf8_lossy(it->path().filename().native()));
  // A listing that broke off is not passed on as leftovers, since it may be incomplete; the caller
  // gets the reason instead.
  if (listing) {
    DestroyOutcome outcome;
    outcome.unlisted = fmt::format("it could not be removed ({}), and what it holds could not be listed: {}",
                                   removal ? removal.message() : std::string("it was not empty"), listing.message());
    return outcome;
  }
  std::sort(leftovers.begin(), leftovers.end());
  DestroyOutcome outcome;
  // Empty, and still there: on Linux a folder busy for rmdir is a mount point.
  if (leftovers.empty())
    outcome.kept_empty = removal == std::errc::device_or_resource_busy
                             ? std::string("it is a mount point, which Zimbrel does not unmount")
                             : fmt::format("it could not be removed ({})", removal.message());
  outcome.leftovers = std::move(leftovers);
  return outcome;
}

// With home /home/me, the folder /home is refused because home lies inside it. Without a home only
// folder_is_removable decides.
bool folder_may_go(const fs::path& folder, const std::optional<fs::path>& home) {
  std::optional<fs::path> home_canonical;
  if (home) {
    std::error_code ec;
    // Links in home are resolved so that it is spelt like the canonical folder that
    // remove_written_files passes in. weakly_canonical also accepts a home that does not fully
    // exist; if it fails, the path is only tidied as text.
    home_canonical = fs::weakly_canonical(*home, ec);
    if (ec) home_canonical = home->lexically_normal();
  }
  if (!folder_is_removable(folder, home_canonical)) return false;
  return !home_canonical || !lies_inside(*home_canonical, folder);
}

std::vector<std::string> hub_generated_paths(const fs::path& folder, const records::HubConfig& hub) {
  std::vector<std::string> paths;
  // The files are rendered in memory just to learn their paths; their texts are dropped.
  if (auto files = generate_hub_files(hub, described_services_in_lock(folder))) {
    for (const auto& [path, text] : *files) paths.push_back(path);
  }
  return paths;
}

std::expected<RemovalPlan, DestroyError> remove_written_files(const fs::path& given, const records::DeploymentRecord& record,
                                                              const std::optional<fs::path>& home) {
  std::error_code ec;
  // canonical needs the folder to exist, which is how one that has gone is noticed. The paths
  // below are built on the resolved form.
  const fs::path folder = fs::canonical(given, ec);
  if (ec == std::errc::no_such_file_or_directory)
    return std::unexpected(DestroyError{DestroyError::Unresolvable{
        fmt::format("{} is not there any more: it was moved or deleted while this command ran", display(given))}});
  if (ec)
    return std::unexpected(DestroyError{DestroyError::Unresolvable{fmt::format("{}: {}", display(given), ec.message())}});
  const auto kind = deployment_kind_of_folder(folder);
  if (!kind) return std::unexpected(DestroyError{DestroyError::NotADeployment{display(folder)}});
  const auto profile = load_profile(folder);
  // Points into profile, which must outlive it. Without a profile it is null, no generated paths
  // are known, and the hub facts of the plan keep their defaults.
  const records::HubConfig* hub = profile ? &profile->config : nullptr;
  const std::vector<std::string> generated = hub ? hub_generated_paths(folder, *hub) : std::vector<std::string>{};
  const DeploymentFiles files = collect_deployment_files(folder, *kind, hub, generated, home);

  RemovalPlan plan;
  plan.folder = folder;
  plan.folder_text = display(folder);
  plan.name = record.name;
  plan.coord_server = record.coord_server;
  const fs::path mounts = folder / "mounts";
  plan.removals = removal_path_texts(files.dirs, files.links, files.names, folder);
  std::vector<std::string> dir_texts;
  for (const auto& dir : files.dirs) dir_texts.push_back(dir.native());
  // Checkouts are picked from the owned folders, not read from disk, so an unowned folder under
  // mounts is not shown as one.
  for (const auto& name : names_directly_inside(dir_texts, mounts)) plan.checkouts.push_back(display(mounts / name));
  if (hub) {
    DataPaths data = check_removable_path(folder, *hub, home);
    plan.data_dirs = collect_display_texts(data.accepted);
    plan.left_alone = std::move(data.refused);
    plan.on_mesh = hub->mesh && hub->mesh->enabled;
    const auto in_folder = [](const std::optional<std::string>& mount) { return mount && !mount->empty(); };
    plan.data_in_folder = in_folder(hub->db.mount) || in_folder(hub->minio.mount);
  }
  plan.folder_stays = !folder_may_go(folder, home);
  // A row with an identifier but no server counts as listed remotely; one whose server is "local",
  // or that has no identifier, does not.
  plan.listed_remotely = record.identifier && (!record.coord_server || *record.coord_server != "local");
  plan.has_credentials = *kind == DeploymentKind::Hub && fs::is_regular_file(folder / "hub_credentials.json", ec);
  return plan;
}

}  // namespace zimbrel::core
