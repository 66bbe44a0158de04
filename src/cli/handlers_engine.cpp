// The commands that hand a deployment to the engine's own compose commands.
#include "cli/engine_cmds.hpp"
#include "cli/handlers.hpp"

namespace zimbrel::cli {

// Every action other than Stop runs the pull, so a new ComposeAction needs its own branch here.
CommandResult run_compose_for_target(Target target, ComposeAction action) {
  if (action == ComposeAction::Stop) return run_stop(target.target, target.in_deployment);
  return run_pull(target.target, target.in_deployment);
}

// Calls the four-argument overload, not itself. The last two arguments are both bool, so swapping
// them would still compile.
CommandResult run_down(DownArgs args) {
  return run_down(args.target.target, args.target.in_deployment, args.volumes, args.yes);
}

// The first argument is a service, not a deployment.
CommandResult run_restart(RestartArgs args) { return run_restart(args.service, args.in_deployment); }

CommandResult run_ps(Target target, bool json) { return run_ps(target.target, target.in_deployment, json); }

CommandResult run_logs(LogsArgs args) {
  return run_logs(args.target.target, args.target.in_deployment, args.service, args.tail, args.follow);
}

}  // namespace zimbrel::cli
