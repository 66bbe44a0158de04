/*
 * Turns the matches of a parsed command line into one typed `Cli` value. `read_top` takes the
 * chosen subcommand and compares its name with the known ones. It then runs the reader of that
 * command's arguments or, for a group such as `hub`, a function that does the same one level down.
 * Small templates wrap each record in its command type and convert that to the type of its level.
 * The first error ends the reading and is passed up unchanged.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <array>

namespace zimbrel::cli {

namespace {

// Shared by all levels, so a bare `hub` and a command line without any command get the same
// message.
ReadError missing_subcommand() {
  return ReadError{ReadError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

// The last resort of each name chain. A subcommand added to the command definition but not to the
// chain here ends in this error, so the two have to be kept in step.
ReadError unrecognized(std::string_view name) {
  return ReadError{ReadError::Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// Reads a record and wraps it in the command type `C`.
template <class C, class Reader>
ReadResult<C> wrap(ArgMatches& m, Reader reader) {
  auto record = reader(m);
  if (!record) return std::unexpected(record.error());
  // The command type must be constructible from the record alone. For a group the record is itself
  // the command of the level below, such as `cmd::HubCommand` inside `cmd::Hub`.
  return C{std::move(*record)};
}

// Like `wrap`, but the record is moved to the heap and the command holds a `std::unique_ptr` to
// it, as `run_authorize` expects. The command value then carries a pointer and not the whole
// record. `Record` strips the reference from `*record`, because `make_unique` needs the plain
// type.
template <class C, class Reader>
ReadResult<C> wrap_owned(ArgMatches& m, Reader reader) {
  auto record = reader(m);
  if (!record) return std::unexpected(record.error());
  using Record = std::remove_cvref_t<decltype(*record)>;
  return C{std::make_unique<Record>(std::move(*record))};
}

// Converts a result for one command into a result for the set of commands it belongs to. It is
// written out so that the success value is moved and an error is carried over as it is.
template <class To, class From>
ReadResult<To> widen(ReadResult<From> r) {
  if (!r) return std::unexpected(r.error());
  return To{std::move(*r)};
}

// `name` and `sm` refer into `sub`, which lives to the end of the function, so a reader may take
// its values out of `sm` directly. The other group readers follow the same pattern.
ReadResult<cmd::HubCommand> read_hub(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "create") return widen<cmd::HubCommand>(wrap_owned<cmd::HubCreate>(sm, create_args_from_arg_matches));
  // Has no arguments, so `sm` is left unread and no reader can fail.
  if (name == "templates") return cmd::HubTemplates{};
  if (name == "services") return widen<cmd::HubCommand>(wrap<cmd::HubServices>(sm, services_command_from_arg_matches));
  if (name == "regenerate") return widen<cmd::HubCommand>(wrap<cmd::HubRegenerate>(sm, confirm_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// Only `create` keeps its record on the heap; `attach` and `detach` hold theirs by value.
ReadResult<cmd::EngineCommand> read_engine(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "create")
    return widen<cmd::EngineCommand>(wrap_owned<cmd::EngineCreate>(sm, engine_create_args_from_arg_matches));
  if (name == "attach") return widen<cmd::EngineCommand>(wrap<cmd::EngineAttach>(sm, engine_attach_args_from_arg_matches));
  if (name == "detach") return widen<cmd::EngineCommand>(wrap<cmd::EngineDetach>(sm, engine_detach_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// Tests the name even though there is one choice, so a different name is an error and is not taken
// for `create`.
ReadResult<cmd::CoordCommand> read_coord(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "create") return widen<cmd::CoordCommand>(wrap_owned<cmd::CoordCreate>(sm, coord_create_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// Some commands share a reader: `validate` and `edit` take just a target, `reset` and `undo` the
// confirm arguments. The command type given to `wrap` is then all that tells them apart, so a
// mix-up there would still compile.
ReadResult<cmd::ComposeCommand> read_compose(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "show") return widen<cmd::ComposeCommand>(wrap<cmd::ComposeShow>(sm, compose_show_args_from_arg_matches));
  if (name == "validate") return widen<cmd::ComposeCommand>(wrap<cmd::ComposeValidate>(sm, target_from_arg_matches));
  if (name == "edit") return widen<cmd::ComposeCommand>(wrap<cmd::ComposeEdit>(sm, target_from_arg_matches));
  if (name == "reset") return widen<cmd::ComposeCommand>(wrap<cmd::ComposeReset>(sm, confirm_args_from_arg_matches));
  if (name == "undo") return widen<cmd::ComposeCommand>(wrap<cmd::ComposeUndo>(sm, confirm_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// Each name here has a reader of its own, and each record is held by value.
ReadResult<cmd::ConfigCommand> read_config(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "show") return widen<cmd::ConfigCommand>(wrap<cmd::ConfigShow>(sm, config_show_args_from_arg_matches));
  if (name == "set") return widen<cmd::ConfigCommand>(wrap<cmd::ConfigSet>(sm, set_args_from_arg_matches));
  if (name == "unset") return widen<cmd::ConfigCommand>(wrap<cmd::ConfigUnset>(sm, unset_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

ReadResult<cmd::JobCommand> read_job(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "list") return widen<cmd::JobCommand>(wrap<cmd::JobList>(sm, list_args_from_arg_matches));
  if (name == "run") return widen<cmd::JobCommand>(wrap<cmd::JobRun>(sm, run_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// A bare `self` is an error too; it does not fall back on `install`.
ReadResult<cmd::SelfCommand> read_self(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "install") return widen<cmd::SelfCommand>(wrap<cmd::SelfInstall>(sm, install_args_from_arg_matches));
  return std::unexpected(unrecognized(name));
}

// Goes up in two steps: for `up`, the target is first wrapped as `cmd::Up` and then becomes a
// `CliCommand`. For `hub`, the reader is `read_hub`, whose `cmd::HubCommand` is wrapped as
// `cmd::Hub` before the same last step.
template <class C, class Reader>
ReadResult<CliCommand> top(ArgMatches& m, Reader reader) {
  return widen<CliCommand>(wrap<C>(m, reader));
}

// The names are compared whole and no two are equal, so the order of the tests does not matter:
// "hub-report" is not caught by the test for "hub".
ReadResult<CliCommand> read_top(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "hub") return top<cmd::Hub>(sm, read_hub);
  if (name == "engine") return top<cmd::Engine>(sm, read_engine);
  if (name == "coord") return top<cmd::Coord>(sm, read_coord);
  if (name == "up") return top<cmd::Up>(sm, target_from_arg_matches);
  if (name == "wait") return top<cmd::Wait>(sm, wait_args_from_arg_matches);
  if (name == "stop") return top<cmd::Stop>(sm, target_from_arg_matches);
  if (name == "restart") return top<cmd::Restart>(sm, restart_args_from_arg_matches);
  if (name == "down") return top<cmd::Down>(sm, down_args_from_arg_matches);
  if (name == "pull") return top<cmd::Pull>(sm, target_from_arg_matches);
  if (name == "status") return top<cmd::Status>(sm, target_from_arg_matches);
  if (name == "ps") return top<cmd::Ps>(sm, target_from_arg_matches);
  if (name == "logs") return top<cmd::Logs>(sm, logs_args_from_arg_matches);
  if (name == "list") return cmd::List{};
  // Does not go through `top`, which would hold the record by value; this command keeps it on the
  // heap.
  if (name == "authorize") return widen<CliCommand>(wrap_owned<cmd::Authorize>(sm, authorize_args_from_arg_matches));
  if (name == "update") return top<cmd::Update>(sm, update_args_from_arg_matches);
  if (name == "rollback") return top<cmd::Rollback>(sm, rollback_args_from_arg_matches);
  if (name == "freeze") return top<cmd::Freeze>(sm, freeze_args_from_arg_matches);
  // Reads the same arguments as `freeze`; only the command type says which way to go.
  if (name == "unfreeze") return top<cmd::Unfreeze>(sm, freeze_args_from_arg_matches);
  if (name == "open") return top<cmd::Open>(sm, open_args_from_arg_matches);
  if (name == "superuser") return top<cmd::Superuser>(sm, superuser_args_from_arg_matches);
  if (name == "checkout") return top<cmd::Checkout>(sm, checkout_args_from_arg_matches);
  if (name == "compose") return top<cmd::Compose>(sm, read_compose);
  if (name == "config") return top<cmd::Config>(sm, read_config);
  if (name == "job") return top<cmd::Job>(sm, read_job);
  if (name == "inspect") return top<cmd::Inspect>(sm, inspect_args_from_arg_matches);
  if (name == "check") return top<cmd::Check>(sm, target_from_arg_matches);
  if (name == "backup") return top<cmd::Backup>(sm, backup_args_from_arg_matches);
  if (name == "restore") return top<cmd::Restore>(sm, restore_args_from_arg_matches);
  if (name == "doctor") return top<cmd::Doctor>(sm, doctor_args_from_arg_matches);
  if (name == "report") return top<cmd::Report>(sm, report_args_from_arg_matches);
  if (name == "forget") return top<cmd::Forget>(sm, target_from_arg_matches);
  if (name == "purge") return top<cmd::Purge>(sm, purge_args_from_arg_matches);
  if (name == "destroy") return top<cmd::Destroy>(sm, destroy_args_from_arg_matches);
  if (name == "self") return top<cmd::Self>(sm, read_self);
  if (name == "hub-report") return top<cmd::HubReport>(sm, hub_report_args_from_arg_matches);
  return std::unexpected(unrecognized(name));
}

}  // namespace

// The command is read first, so an error in it is reported ahead of one about `json`. The flag is
// taken from the outermost matches and not from those of the subcommand.
ReadResult<Cli> cli_from_arg_matches(ArgMatches& matches) {
  auto command = read_top(matches);
  if (!command) return std::unexpected(command.error());
  auto json = matches.take_flag("json");
  // No answer is different from a flag that was not given: false is a normal value and passes,
  // while no answer is reported as a missing argument.
  if (!json) return std::unexpected(ReadError::missing_argument("json"));
  return Cli{std::move(*command), *json};
}

}  // namespace zimbrel::cli
