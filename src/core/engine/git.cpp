/*
 * Runs git as a child process to clone, inspect and switch the source checkouts of a deployment's
 * services. Commands go through run_git, which applies the time limit for the kind of work;
 * git_in_with adds the folder and turns a failure into one text, and git_in is its short form for
 * local work. Nothing is cached: the state lives in the checkout folders, and git is asked again
 * on each call. Switching a branch builds on checkout_status, and hub_checkouts applies that same
 * status to the services that qualify.
 */
#include "core/engine/git.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/engine/engine_limits.hpp"
#include "core/engine/engine_probe.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Standard input is null, so a git command that tries to read from it gets end of file at once
// instead of blocking.
platform::Command git_command(std::vector<std::string> args) {
  platform::Command command("git", std::move(args));
  command.in = platform::Stdio::null;
  // Never wait for a password at a terminal nobody watches.
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  // An HTTP remote that sends next to nothing for a minute ends the transfer.
  command.set_env("GIT_HTTP_LOW_SPEED_LIMIT", "1");
  command.set_env("GIT_HTTP_LOW_SPEED_TIME", "60");
  // Its own process group: a passed limit or Ctrl-C ends git's helpers (remote transports, ssh) too.
  command.own_process_group = true;
  return command;
}

// Runs git under the limit of its work.
std::expected<platform::Output, platform::ProcessError> run_git(std::vector<std::string> args, GitWork work) {
  platform::Limits limits{git_limit(work), {}};
  // 16 << 20 is 16777216 bytes, that is 16 MiB, as the bound on captured output.
  limits.max_output = std::size_t{16} << 20;
  return platform::run_captured(git_command(std::move(args)), limits);
}

// A git run's failure; a passed limit says which git command did not answer.
std::string git_failure_text(const platform::ProcessError& error, std::string_view label) {
  if (error.kind == platform::ProcessError::Kind::timed_out) return git_timeout_text(label, error.deadline);
  return error.text();
}

// Git output may hold bytes that are not UTF-8, so it is converted before trimming. The copy into
// a string happens within the same expression, while the temporary conversion still exists.
std::string trimmed_text(std::string_view bytes) {
  return std::string(platform::trim_ascii(platform::utf8_lossy(bytes)));
}

// For messages: arguments are joined without quoting, so the text is not fit to be run.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

// The folder is passed with -C, which leaves this process's own working directory alone. Both a
// run that did not complete and a nonzero exit become the error text. An empty string is a success
// with nothing printed, which callers such as checkout_status depend on.
std::expected<std::string, std::string> git_in_with(const fs::path& folder, const std::vector<std::string>& args,
                                                    GitWork work) {
  std::vector<std::string> all{"-C", folder.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto output = run_git(std::move(all), work);
  if (!output) return std::unexpected(git_failure_text(output.error(), args.empty() ? "git" : "git " + args.front()));
  if (!output->status.success()) {
    std::string err = trimmed_text(output->err);
    // With nothing on standard error the message names the whole command, for example "git
    // symbolic-ref --short HEAD failed".
    if (err.empty()) err = fmt::format("git {} failed", joined(args));
    return std::unexpected(err);
  }
  return trimmed_text(output->out);
}

// Blank lines are dropped and a carriage return before the line feed is removed: "a\r\n\nb" gives
// "a" and "b". The last line needs no line feed.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Git reads an argument that begins with a dash as an option, so callers test user-given names
// with this before passing them on.
bool begins_with_dash(std::string_view text) { return !text.empty() && text.front() == '-'; }

}  // namespace

std::string CheckoutError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoGit>) {
          return fmt::format("git is not installed, so the source for {} cannot be checked out", e.service);
        } else if constexpr (std::is_same_v<T, Spawn>) {
          return fmt::format("could not run git for {}: {}", e.service, e.source);
        } else {
          // The branch is mentioned when one was asked for, as in "at branch `dev`"; without one,
          // git's default branch was wanted and the message leaves it out.
          return fmt::format("git could not clone {}{}: {}", e.repo,
                             e.branch ? fmt::format(" at branch `{}`", *e.branch) : std::string(), e.message);
        }
      },
      value);
}

std::string SwitchError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, GitMissing>) {
          return "git is not installed";
        } else if constexpr (std::is_same_v<T, Uncommitted>) {
          return fmt::format(
              "{} has uncommitted changes. Commit or stash them first — switching branches over them would lose work.",
              e.service);
        } else if constexpr (std::is_same_v<T, NoSuchBranch>) {
          return fmt::format("no branch called `{}`, here or on origin", e.branch);
        } else {
          return e.message;
        }
      },
      value);
}

std::string DetachError::message() const {
  return fmt::format("could not check out {} at `{}`: {}", service, revision, git_message);
}

// An absolute source_override is itself the folder. Otherwise the checkout lies under the
// deployment, so host "api" gives mounts/api; a relative override does not change the folder, and
// hub_checkouts reads it as a repository.
fs::path checkout_folder(const fs::path& deployment, const records::ServiceBlock& service) {
  if (service.source_override && fs::path(*service.source_override).is_absolute()) return *service.source_override;
  return deployment / "mounts" / service.host;
}

// A run that fails, times out or prints nothing gives the default value, which callers treat as
// git not being installed. From "git version 2.39.2" version_word takes "2.39.2"; a text without
// such a word still counts as installed, with no version.
GitVersion git_version() {
  auto output = run_git({"--version"}, GitWork::version);
  if (!output || !output->status.success()) return {};
  const std::string text = trimmed_text(output->out);
  if (text.empty()) return {};
  return GitVersion{true, version_word(text)};
}

std::expected<std::string, std::string> git_in(const fs::path& folder, const std::vector<std::string>& args) {
  return git_in_with(folder, args, GitWork::local);
}

// Looks at the text of the address alone and contacts nothing. The helper prefixes are matched in
// any letter case, so "EXT::" counts like "ext::".
bool address_runs_program(std::string_view repository) {
  if (begins_with_dash(platform::trim_ascii(repository))) return true;
  std::string lower(repository);
  // Folds A to Z by hand, so the result does not depend on the process locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // "<helper>::<address>" hands the address to a remote helper; ext:: runs it as a command.
  return lower.starts_with("ext::") || lower.starts_with("fd::");
}

// True means a clone was made, false that the folder already held something and git was not run.
// The existing content is not checked, so false says nothing about its repository or branch.
std::expected<bool, CheckoutError> git_clone_branch(const std::string& service, const std::string& repository,
                                                    const std::optional<std::string>& branch, const fs::path& folder) {
  std::error_code ec;
  // An absent folder sets ec and an empty one has no first entry; both go on to the clone, since
  // git accepts an existing empty directory as its target.
  if (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator()) return false;
  if (!git_version().installed) return std::unexpected(CheckoutError{CheckoutError::NoGit{service}});
  if (address_runs_program(repository))
    return std::unexpected(CheckoutError{CheckoutError::Failed{
        repository, branch, "the address would make git run a program, so it is not cloned"}});
  if (branch && begins_with_dash(*branch))
    return std::unexpected(
        CheckoutError{CheckoutError::Failed{repository, branch, "a branch name cannot begin with a dash"}});
  std::vector<std::string> args{"clone"};
  if (branch) {
    args.push_back("--branch");
    args.push_back(*branch);
  }
  // Ends the options, so the address and the folder are read as plain arguments.
  args.push_back("--");
  args.push_back(repository);
  args.push_back(folder.string());
  // Has to be asked before the run, because git creates the folder itself. It decides whether the
  // cleanup below empties the folder or removes it.
  const bool existed = fs::exists(folder, ec);
  auto output = run_git(std::move(args), GitWork::clone);
  if (!output && output.error().kind == platform::ProcessError::Kind::timed_out) {
    // A killed clone cleans up nothing: take away what it left, so that a later clone starts
    // afresh rather than finding a broken checkout. The folder was empty or absent before.
    if (existed) {
      // The paths are collected first, because deleting entries while a directory iterator walks
      // over them may upset the walk.
      std::vector<fs::path> left;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
      for (const auto& path : left) fs::remove_all(path, ec);
    } else {
      fs::remove_all(folder, ec);
    }
    return std::unexpected(
        CheckoutError{CheckoutError::Failed{repository, branch, git_failure_text(output.error(), "git clone")}});
  }
  // A passed limit has been handled above, so what remains is a run that failed for another
  // process reason, not one in which git exited with an error.
  if (!output) return std::unexpected(CheckoutError{CheckoutError::Spawn{service, output.error().text()}});
  if (!output->status.success()) {
    std::string message = trimmed_text(output->err);
    if (message.empty()) message = "git gave no reason";
    return std::unexpected(CheckoutError{CheckoutError::Failed{repository, branch, std::move(message)}});
  }
  return true;
}

std::expected<void, DetachError> detach_checkout(const std::string& service, const fs::path& folder,
                                                 const std::string& revision) {
  // A revision that begins with a dash would be read as an option.
  if (begins_with_dash(revision))
    return std::unexpected(DetachError{service, "a revision cannot begin with a dash", revision});
  // The closing "--" makes git read the text before it as a revision and not as a file path of the
  // same name.
  auto done = git_in(folder, {"checkout", "--detach", revision, "--"});
  if (!done) return std::unexpected(DetachError{service, done.error(), revision});
  return {};
}

// The checks go from cheap to specific, and the first that fails sets problem and returns, leaving
// the later fields at their defaults. The caller's repository is copied in as given and not
// compared with the checkout's remote.
CheckoutStatus checkout_status(const std::string& service, const std::string& repository, const fs::path& folder) {
  CheckoutStatus status;
  status.service = service;
  status.folder = platform::utf8_lossy(folder.string());
  status.repository = repository;
  std::error_code ec;
  const auto metadata = fs::status(folder, ec);
  // A missing folder may show as an error or as a not-found status, and both are tested; a folder
  // that cannot be examined is reported the same way.
  if (ec || !fs::exists(metadata)) {
    status.problem = "no checkout in this deployment";
    return status;
  }
  if (!git_version().installed) {
    status.problem = "git is not installed";
    return status;
  }
  if (!git_in(folder, {"rev-parse", "--git-dir"})) {
    status.problem = "this folder is not a git repository";
    return status;
  }
  // HEAD is a symbolic ref while a branch is checked out, and --short gives "main" instead of
  // "refs/heads/main". On a detached HEAD the command fails, and that failure is the signal.
  if (auto branch = git_in(folder, {"symbolic-ref", "--short", "HEAD"}))
    status.branch = *branch;
  else
    status.detached = true;
  // A repository without commits has no revision to name, so head stays unset and the status goes
  // on.
  if (auto head = git_in(folder, {"rev-parse", "--short", "HEAD"})) status.head = *head;
  // Porcelain output has a line for each changed tracked file and is empty when there are none.
  // Untracked files are left out, so they do not make a checkout dirty or block a switch. A
  // failure here sets problem but keeps the branch and head already found.
  if (auto changes = git_in(folder, {"status", "--porcelain", "--untracked-files=no"}))
    status.dirty = !changes->empty();
  else
    status.problem = changes.error();
  return status;
}

// The result of the fetch is ignored, so without a network the list still holds the branches known
// locally, perhaps out of date. A failing local listing is an error; a failing remote listing
// counts as no remote branches.
std::expected<std::vector<std::string>, std::string> checkout_branches(const fs::path& folder) {
  if (!git_version().installed) return std::unexpected(std::string("git is not installed"));
  (void)git_in_with(folder, {"fetch", "--prune", "--quiet"}, GitWork::fetch);
  auto local = git_in(folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  if (!local) return std::unexpected(local.error());
  std::vector<std::string> names = output_lines(*local);
  auto remote = git_in(folder, {"for-each-ref", "--format=%(refname:short)", "refs/remotes/origin"});
  for (const auto& line : output_lines(remote.value_or(std::string()))) {
    // Origin's HEAD is a pointer to its default branch, not a branch. Git may shorten it to
    // "origin" or "origin/HEAD", and the two tests drop both forms.
    if (!line.starts_with("origin/") || line == "origin/HEAD") continue;
    std::string name = line.substr(std::string_view("origin/").size());
    // A branch that is both local and on origin is listed once: "origin/feature/x" becomes
    // "feature/x" and is added if no local branch has that name.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The checkout is examined before anything is fetched or changed, so a refused switch for
// uncommitted work leaves the folder as it was. The fetch then comes before the branch lookup, so
// that a branch newly pushed to origin can be found; if it fails, the refs already here decide.
std::expected<void, SwitchError> switch_checkout_branch(const std::string& service, const fs::path& folder,
                                                        const std::string& branch) {
  if (!git_version().installed) return std::unexpected(SwitchError{SwitchError::GitMissing{}});
  // The repository is left empty because just problem and dirty are read from this status.
  const CheckoutStatus status = checkout_status(service, "", folder);
  if (status.problem) return std::unexpected(SwitchError{SwitchError::Failed{*status.problem}});
  if (status.dirty) return std::unexpected(SwitchError{SwitchError::Uncommitted{service}});
  // No branch name begins with a dash; such a text would be read as an option.
  if (begins_with_dash(branch)) return std::unexpected(SwitchError{SwitchError::NoSuchBranch{branch}});
  (void)git_in_with(folder, {"fetch", "--prune", "--quiet"}, GitWork::fetch);
  // The full ref path is asked for, so a tag or commit with the same name does not pass for a
  // branch. With --quiet a missing ref is merely a failed run, which becomes false.
  const bool local = git_in(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).has_value();
  const bool remote = git_in(folder, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch}).has_value();
  std::expected<std::string, std::string> done;
  // A local branch wins over the one on origin and is checked out as it stands, without being
  // moved to origin's commit. If the name exists on origin alone, a local branch is created that
  // tracks it.
  if (local)
    done = git_in(folder, {"checkout", branch, "--"});
  else if (!remote)
    return std::unexpected(SwitchError{SwitchError::NoSuchBranch{branch}});
  else
    done = git_in(folder, {"checkout", "-b", branch, "--track", "origin/" + branch, "--"});
  if (!done) return std::unexpected(SwitchError{SwitchError::Failed{done.error()}});
  return {};
}

// Statuses follow the order of config.services. A checkout with a problem still gets its entry,
// with the reason in it.
std::vector<CheckoutStatus> hub_checkouts(const fs::path& deployment, const records::HubConfig& config) {
  std::vector<CheckoutStatus> statuses;
  for (const auto& [name, block] : config.services) {
    // A service counts when it is enabled, has an image and has mount_github set; the others are
    // skipped without an entry.
    if (!block.enabled || !block.image || !block.mount_github) continue;
    std::string repository;
    // A relative override names the repository. An absolute one is a folder, used by
    // checkout_folder, so the repository then comes from the service's source. With neither, it
    // stays empty.
    if (block.source_override && !fs::path(*block.source_override).is_absolute())
      repository = *block.source_override;
    else if (block.source)
      repository = block.source->repository;
    statuses.push_back(checkout_status(block.host, repository, checkout_folder(deployment, block)));
  }
  return statuses;
}

// A case-sensitive search anywhere in the text, so ssh and https forms both match.
bool names_code_host(std::string_view text) { return text.find("github.com") != std::string_view::npos; }

// Gives at most one entry; an absent repository or one on another host gives an empty list.
std::vector<PublicSource> collect_repository_entries(const std::optional<std::string>& repository) {
  if (!repository || !names_code_host(*repository)) return {};
  return {PublicSource{"github", *repository}};
}

}  // namespace zimbrel::core
