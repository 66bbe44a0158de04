/*
 * Builds the argument definitions that several commands share, appending them to the CommandDef
 * passed in and returning it so that calls can be chained. The confirm and freeze sets begin with
 * the target set, so the record-filling side can read "target" and "in_deployment" in the same way
 * for both.
 */
#include "cli/args/groups.hpp"

namespace zimbrel::cli {

CommandDef& add_target_args(CommandDef& cmd) {
  cmd.group("Target", {"target", "in_deployment"});
  cmd.arg(positional("target", "TARGET", ArgKind::Text, kInHelp));
  cmd.arg(option("in_deployment", "in", "TARGET", ArgKind::Text,
                 "The deployment, as a flag: every command takes it this way")
              .with_conflicts({"target"}));
  // Replaces the command's about and clears its long_about, so a caller with its own text must set
  // it after this call.
  cmd.set_about(
      "A deployment to act on: a path, a registered name, or — when neither is given — the current directory, if it "
      "holds a deployment");
  return cmd;
}

CommandDef& add_confirm_args(CommandDef& cmd) {
  cmd.group("ConfirmArgs");
  add_target_args(cmd);
  cmd.arg(yes_arg());
  return cmd;
}

CommandDef& add_freeze_args(CommandDef& cmd) {
  cmd.group("FreezeArgs");
  add_target_args(cmd);
  cmd.arg(option("services", "service", "SERVICE", ArgKind::Text,
                 "Only this service (and what moves with it). Repeatable; everything when absent")
              .set_repeatable());
  return cmd;
}

ArgDef in_deployment_arg(std::string_view help) {
  return option("in_deployment", "in", "TARGET", ArgKind::Text, help);
}

ArgDef yes_arg(std::string_view help) { return flag("yes", "yes", help).with_short('y'); }

}  // namespace zimbrel::cli
