/*
 * Runs the engine commands that act on an existing deployment: stopping, pulling, removing,
 * restarting, listing and reading logs. A handler first resolves its target to a folder, then runs
 * the engine there, either attached to this terminal through `run_engine_attached` or, for a
 * restart, container by container with captured output. Commands that change containers take the
 * hub's hold first and keep it until they return. Listing and logs take no hold, but refuse a hub
 * whose identity was not settled.
 */
#include "cli/engine_cmds.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <cstdio>
#include <optional>

#include "cli/program.hpp"
#include "cli/step_outcome.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_record.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process_text.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {


// Joins with single spaces and adds no quoting, so the result suits error messages and not a
// shell: {"restart", "web 1"} becomes "restart web 1".
std::string joined(const core::ComposeArgs& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// A hub's containers change under the hub's hold, as its files do; other deployments have none.
std::expected<std::optional<platform::FileLock>, ErrorChain> hold_if_hub(const ResolvedDeployment& resolved,
                                                                         std::string_view command) {
  // The result has three forms: an error when the hub may not be touched, an empty optional when
  // the deployment is no hub and needs no hold, and the lock itself. Callers must test the outer
  // `expected` only, since an empty optional is a normal answer, and must keep the value alive
  // while they work.
  if (resolved.kind != core::DeploymentKind::Hub) return std::optional<platform::FileLock>();
  if (auto refused = refusal_unless_settled(resolved)) return std::unexpected(std::move(*refused));
  auto held = hold_hub_for(resolved.folder, command);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::optional<platform::FileLock>(std::move(*held));
}

// A compose command that only reads runs under the hub's project: while which hub the folder is was
// not settled, that project may be another hub's.
std::optional<ErrorChain> unsettled_for_compose(const ResolvedDeployment& resolved) {
  // Does not wait for or take the hold, so a listing or log run can go on while another command
  // has the hub.
  if (resolved.kind != core::DeploymentKind::Hub || !resolved.unsettled) return std::nullopt;
  return ErrorChain(fmt::format("{} was not settled as a hub ({}), so no compose command was run: its compose project "
                                "may be another hub's.",
                                resolved.folder.string(), *resolved.unsettled));
}

// Runs the engine with the arguments in the deployment folder, on this terminal, within the
// limit of what the arguments do; a run that follows until Ctrl-C (`logs -f`) has none.
std::expected<platform::ExitStatus, ErrorChain> run_engine_attached(const core::ComposeArgs& args, const fs::path& folder,
                                                                    bool until_ctrl_c = false) {
  platform::Command command = core::new_engine_command();
  command.args = args;
  core::in_deployment_folder(command, folder);
  std::optional<std::chrono::milliseconds> limit;
  const std::string label = core::engine_command_label(args);
  // The limit is chosen from the arguments, and a long one is announced beforehand so that a quiet
  // wait is not mistaken for a hang.
  if (!until_ctrl_c) {
    limit = core::engine_limit_for(args);
    if (core::limit_is_long(*limit)) print_line("  " + paint(kDim, core::engine_limit_notice(label, *limit)));
  }
  // The child writes straight to the same terminal, so buffered output has to go out first or the
  // headings would appear after the child's own lines.
  std::fflush(nullptr);
  auto status = platform::run_attached(std::move(command), limit);
  // Reading `*limit` relies on a timeout being possible only when a limit was set; a run until
  // Ctrl-C passes none.
  if (!status && status.error().kind == platform::ProcessError::Kind::timed_out)
    return std::unexpected(ErrorChain(core::engine_timeout_text(label, *limit)));
  return with_fixed_context(with_error_text(std::move(status)), "running docker");
}

// A yes/no question, default no; a question that fails or is interrupted is a no.
bool confirmed(std::string_view question) {
  const auto answer = platform::ask_yes_no(question, false);
  return answer && *answer;
}

// An interrupted child can show up as killed by SIGINT or as an ordinary exit with one of two
// codes. The cast is needed because the second code does not fit a signed 32-bit int and would
// otherwise be compared as a negative number.
bool is_ctrl_c_status(const platform::ExitStatus& status) {
  if (status.signaled) return status.signal == SIGINT;
  return status.code == 130 || static_cast<unsigned int>(status.code) == 0xC000013Au;
}

}  // namespace

// Shared by stop, pull and down. `verb` is for the heading, while `command` names the caller when
// the hold is taken. `hub_hold` looks unused after its check but must stay in scope: its
// destruction at return is what ends the hold, after compose has finished.
HandlerResult run_compose_for_target(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                                     core::ComposeArgs args, std::string_view verb, std::string_view command) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto hub_hold = hold_if_hub(*resolved, command);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  const fs::path& folder = resolved->folder;
  print_line();
  print_line("  " + std::string(verb) + " " + paint(kBold, folder.string()) + "\u2026");
  auto status = run_engine_attached(args, folder);
  if (!status) return std::unexpected(std::move(status.error()));
  print_line();
  if (status->success()) {
    print_ok_line("Done.");
    print_line();
    return {};
  }
  // Compose has already printed its own messages on the terminal, so the error adds only the
  // command and how it exited.
  return std::unexpected(ErrorChain("docker " + joined(args) + " exited with " + status->text()));
}

HandlerResult run_stop(const std::optional<std::string>& positional, const std::optional<std::string>& in) {
  return run_compose_for_target(positional, in, core::compose_stop_args(), "Stopping", "zimbrel stop");
}

HandlerResult run_pull(const std::optional<std::string>& positional, const std::optional<std::string>& in) {
  return run_compose_for_target(positional, in, core::compose_pull_args(), "Pulling", "zimbrel pull");
}

HandlerResult run_down(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                       bool volumes, bool yes) {
  const auto args = volumes ? core::compose_down_volumes_args() : core::compose_down_args();
  // Only deleting volumes without `--yes` needs a question; the other cases go straight to the
  // shared path.
  if (!volumes || yes) return run_compose_for_target(positional, in, args, "Removing containers for", "zimbrel down");
  if (!is_interactive())
    return std::unexpected(ErrorChain(
        "`down --volumes` deletes the database and everything stored in this deployment. Pass --yes to confirm."));
  // Resolved here only to name the folder in the warning. `run_compose_for_target` resolves the
  // target again and takes the hold after the answer, so the hub is not held while the question
  // waits.
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  print_line();
  print_warn_line("This deletes the database and object storage in " + resolved->folder.string() +
                  ". It cannot be undone.");
  if (confirmed("Delete the data?")) return run_compose_for_target(positional, in, args, "Removing containers for", "zimbrel down");
  print_line();
  print_line("  Left alone.");
  print_line();
  return {};
}

// Without a filter all rows are kept, in their order. With one, a container that carries no
// service name never matches.
std::vector<core::ContainerRecord> rows_for_service_filter(std::span<const core::ContainerRecord> containers,
                                                           const std::optional<std::string>& service) {
  std::vector<core::ContainerRecord> kept;
  for (const auto& c : containers)
    if (!service || (c.service && *c.service == *service)) kept.push_back(c);
  return kept;
}

// Whether compose made the container in a folder that no longer leads to this one.
bool made_in_another_folder(const core::ContainerRecord& container, const std::filesystem::path& folder) {
  // Missing labels, or labels without this key, count as "not elsewhere", so such a container gets
  // a plain restart.
  if (!container.labels) return false;
  const auto made_in = container.labels->find("com.docker.compose.project.working_dir");
  return made_in != container.labels->end() && !core::same_folder(made_in->second, folder);
}

// The noun follows the total, not the failures: 1 of 3 gives "1 of 3 containers did not restart",
// and 1 of 1 gives "1 of 1 container did not restart".
std::string restart_failure_text(std::size_t failed, std::size_t total) {
  return std::to_string(failed) + " of " + std::to_string(total) + (total == 1 ? " container" : " containers") +
         " did not restart";
}

// `service` narrows the restart to one service's containers; it is not a target, which is why the
// deployment is resolved from `in_deployment` alone. Containers are restarted one after another
// and a failure does not stop the rest: failures are counted and turned into one error at the end.
HandlerResult run_restart(const std::optional<std::string>& service, const std::optional<std::string>& in_deployment) {
  auto resolved = resolve_target(std::nullopt, in_deployment);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto hub_hold = hold_if_hub(*resolved, "zimbrel restart");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto containers = core::list_deployment_containers(resolved->folder);
  if (!containers) return std::unexpected(error_from_message(containers.error()));
  const auto kept = rows_for_service_filter(*containers, service);
  // An empty selection is an error, worded by its cause: nothing in the deployment at all, or no
  // container for the service named.
  if (kept.empty()) {
    if (!service) return std::unexpected(ErrorChain("nothing is running in this deployment"));
    return std::unexpected(ErrorChain("no container for `" + *service +
                                      "` in this deployment \u2014 `zimbrel ps` lists what is running"));
  }
  print_line();
  const core::EngineChoice engine = core::selected_engine();
  std::size_t failed = 0;
  for (const auto& container : kept) {
    const std::string name = container.service.value_or("?");
    // Without an id there is nothing to hand to the engine. It counts as failed, so the command
    // does not report success for a container it left alone.
    if (!container.id) {
      print_warn_line(name + " has no container id \u2014 skipped");
      ++failed;
      continue;
    }
    print_progress_line("restarting " + name + "\u2026");
    platform::Command command = core::engine_command(engine);
    // The usual case. For a container made in another folder this command is replaced below by a
    // compose run that recreates that one service and, through `--no-deps`, leaves the services it
    // depends on alone.
    command.args = {"restart", *container.id};
    // A container made before its folder moved mounts paths that are gone: compose makes it again here.
    if (made_in_another_folder(container, resolved->folder) && container.service)
      command = core::engine_in_folder(resolved->folder,
                                       {"compose", "up", "--detach", "--no-deps", "--force-recreate", *container.service});
    auto output = core::run_with_deadline(std::move(command), core::engine_limit(core::EngineWork::restart));
    end_progress_line();
    // Two separate failures: the engine could not be run or ran out of time, or it ran and exited
    // with an error. Both are printed at once, after the progress line has been cleared.
    if (!output) {
      print_fail_line(name + ": " + output.error());
      ++failed;
    } else if (!output->status.success()) {
      print_fail_line(name + ": " + core::child_failure_text(*output));
      ++failed;
    } else {
      print_ok_line(name);
    }
  }
  print_line();
  if (failed > 0) return std::unexpected(ErrorChain(restart_failure_text(failed, kept.size())));
  return {};
}

// Without `json` compose prints the table itself on this terminal. With it the containers are
// listed and turned into a document here, so the output stays one JSON value.
HandlerResult run_ps(const std::optional<std::string>& positional, const std::optional<std::string>& in, bool json) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto refused = unsettled_for_compose(*resolved)) return std::unexpected(std::move(*refused));
  if (!json) {
    if (resolved->kind == core::DeploymentKind::Hub) note_when_project_is_anothers(resolved->folder);
    auto status = run_engine_attached(core::compose_ps_json_args(), resolved->folder);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->success()) return std::unexpected(ErrorChain("docker compose ps exited with " + status->text()));
    return {};
  }
  // Only a hub is checked for containers of another folder under the same project; other
  // deployments are listed directly.
  if (resolved->kind != core::DeploymentKind::Hub) {
    auto containers = core::list_deployment_containers(resolved->folder);
    if (!containers) return std::unexpected(error_from_message(containers.error()));
    return print_json(core::ps_json_document(*containers));
  }
  // One listing of the project tells this folder's containers from another folder's.
  auto listed = core::list_project_containers(resolved->folder);
  if (!listed) return std::unexpected(error_from_message(listed.error()));
  if (auto note = core::others_in_project_note(resolved->folder, listed->others)) print_warn_line(*note);
  return print_json(core::ps_json_document(listed->own));
}

HandlerResult run_logs(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                       const std::optional<std::string>& service, std::optional<std::uint32_t> tail, bool follow) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto refused = unsettled_for_compose(*resolved)) return std::unexpected(std::move(*refused));
  if (resolved->kind == core::DeploymentKind::Hub) note_when_project_is_anothers(resolved->folder);
  // An explicit `tail` wins, even 0. Otherwise following starts from the last 20 lines, since more
  // will come, and a single read shows 200.
  const std::uint32_t lines = tail ? *tail : follow ? 20 : 200;
  const auto args = core::compose_logs_args(service, lines, follow);
  auto status = run_engine_attached(args, resolved->folder, follow);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->success()) return {};
  // Ctrl-C is the normal way to leave a followed log, so it ends in success. Without `follow` the
  // same status is reported as an error.
  if (follow && is_ctrl_c_status(*status)) {
    print_line();
    return {};
  }
  return std::unexpected(ErrorChain("docker " + joined(args) + " exited with " + status->text()));
}

}  // namespace zimbrel::cli
