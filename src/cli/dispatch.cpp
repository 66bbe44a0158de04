/*
 * Hands a parsed command line to the handler that carries it out. Commands arrive as nested
 * variants: `run_command` visits the outer one, and where an alternative holds a variant of its
 * own, a helper such as `run_hub` or `run_job` visits that in turn. Arguments are moved out of the
 * command on the way down, so a command can be run only once, and the handler's result comes back
 * up untouched. The `json` flag travels beside the arguments and reaches only the handlers that
 * take it.
 */
#include "cli/dispatch.hpp"

#include "cli/handlers.hpp"

namespace zimbrel::cli {

namespace {

// Merges several lambdas into one visitor by inheriting from them and bringing their call
// operators into one overload set. `std::visit` must be able to call it for each alternative, so a
// command added to a variant without a matching lambda stops the build instead of being ignored at
// run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base classes from the lambdas passed in braces, whose types cannot be written out by
// name.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// `command` is taken by value and visited as an lvalue, which lets the lambdas bind by non-const
// reference and move the arguments out. Services are one level deeper and need a second visit.
// Regenerate is the one alternative here that neither receives `json` nor passes it on.
CommandResult run_hub(cmd::HubCommand command, bool json) {
  return std::visit(
      Overloaded{
          [&](cmd::HubCreate& c) { return run_hub_create(std::move(c.args), json); },
          [&](cmd::HubTemplates&) { return print_hub_templates(json); },
          [&](cmd::HubServices& c) {
            return std::visit(Overloaded{
                                  [&](services_cmd::List& s) { return run_hub_services_list(std::move(s.target), json); },
                                  [&](services_cmd::Add& s) { return run_hub_services_add(std::move(s.args), json); },
                                  [&](services_cmd::Remove& s) { return run_hub_services_remove(std::move(s.args), json); },
                                  [&](services_cmd::Apply& s) { return run_hub_services_apply(std::move(s.target), json); },
                              },
                              c.command);
          },
          [&](cmd::HubRegenerate& c) { return run_hub_regenerate(std::move(c.args)); },
      },
      command);
}

// Attach and detach share one handler: detaching is attaching with no hub, so `std::nullopt` here
// is what makes the engine leave a hub's network.
CommandResult run_engine(cmd::EngineCommand command) {
  return std::visit(Overloaded{
                        [](cmd::EngineCreate& c) { return run_engine_create(std::move(c.args)); },
                        [](cmd::EngineAttach& c) { return run_engine_attach(std::move(c.args.target), std::move(c.args.hub)); },
                        [](cmd::EngineDetach& c) { return run_engine_attach(std::move(c.args.target), std::nullopt); },
                    },
                    command);
}

CommandResult run_compose(cmd::ComposeCommand command) {
  return std::visit(Overloaded{
                        [](cmd::ComposeShow& c) { return run_compose_show(std::move(c.args)); },
                        [](cmd::ComposeValidate& c) { return run_compose_validate(std::move(c.args)); },
                        [](cmd::ComposeEdit& c) { return run_compose_edit(std::move(c.args)); },
                        [](cmd::ComposeReset& c) { return run_compose_reset(std::move(c.args)); },
                        [](cmd::ComposeUndo& c) { return run_compose_undo(std::move(c.args)); },
                    },
                    command);
}

CommandResult run_config(cmd::ConfigCommand command) {
  return std::visit(Overloaded{
                        [](cmd::ConfigShow& c) { return run_config_show(std::move(c.args)); },
                        [](cmd::ConfigSet& c) { return run_config_set(std::move(c.args)); },
                        [](cmd::ConfigUnset& c) { return run_config_unset(std::move(c.args)); },
                    },
                    command);
}

// Both job commands take the flag, so the lambdas capture it by reference; the visit finishes
// before `json` goes out of scope.
CommandResult run_job(cmd::JobCommand command, bool json) {
  return std::visit(Overloaded{
                        [&](cmd::JobList& c) { return run_job_list(std::move(c.args), json); },
                        [&](cmd::JobRun& c) { return run_job_run(std::move(c.args), json); },
                    },
                    command);
}

}  // namespace

// Coord and Self are unpacked with `std::get` instead of a visitor, so a second subcommand in
// either would still compile here and throw `std::bad_variant_access` when used; give them a
// helper like `run_engine` in that case. Stop and Pull differ only in the `ComposeAction` they
// pass.
CommandResult run_command(Cli cli) {
  const bool json = cli.json;
  return std::visit(
      Overloaded{
          [&](cmd::Hub& c) { return run_hub(std::move(c.command), json); },
          [&](cmd::Engine& c) { return run_engine(std::move(c.command)); },
          [&](cmd::Coord& c) { return run_coord_create(std::move(std::get<cmd::CoordCreate>(c.command).args)); },
          [&](cmd::Up& c) { return run_up(std::move(c.args)); },
          [&](cmd::Wait& c) { return run_wait(std::move(c.args), json); },
          [&](cmd::Stop& c) { return run_compose_for_target(std::move(c.args), ComposeAction::Stop); },
          [&](cmd::Restart& c) { return run_restart(std::move(c.args)); },
          [&](cmd::Down& c) { return run_down(std::move(c.args)); },
          [&](cmd::Pull& c) { return run_compose_for_target(std::move(c.args), ComposeAction::Pull); },
          [&](cmd::Status& c) { return run_status(std::move(c.args), json); },
          [&](cmd::Ps& c) { return run_ps(std::move(c.args), json); },
          [&](cmd::Logs& c) { return run_logs(std::move(c.args)); },
          [&](cmd::List&) { return run_list(json); },
          [&](cmd::Authorize& c) { return run_authorize(std::move(c.args)); },
          [&](cmd::Update& c) { return run_update(std::move(c.args), json); },
          [&](cmd::Rollback& c) { return run_rollback(std::move(c.args), json); },
          [&](cmd::Freeze& c) { return run_freeze(std::move(c.args), json); },
          [&](cmd::Unfreeze& c) { return run_unfreeze(std::move(c.args), json); },
          [&](cmd::Open& c) { return run_open(std::move(c.args)); },
          [&](cmd::Superuser& c) { return run_superuser(std::move(c.args)); },
          [&](cmd::Checkout& c) { return run_checkout(std::move(c.args)); },
          [&](cmd::Compose& c) { return run_compose(std::move(c.command)); },
          [&](cmd::Config& c) { return run_config(std::move(c.command)); },
          [&](cmd::Job& c) { return run_job(std::move(c.command), json); },
          [&](cmd::Inspect& c) { return run_inspect(std::move(c.args), json); },
          [&](cmd::Check& c) { return run_check(std::move(c.args), json); },
          [&](cmd::Backup& c) { return run_backup(std::move(c.args)); },
          [&](cmd::Restore& c) { return run_restore(std::move(c.args)); },
          [&](cmd::Doctor& c) { return run_doctor(std::move(c.args), json); },
          [&](cmd::Report& c) { return run_report(std::move(c.args)); },
          [&](cmd::Forget& c) { return run_forget(std::move(c.args)); },
          [&](cmd::Purge& c) { return run_purge(std::move(c.args)); },
          [&](cmd::Destroy& c) { return run_destroy(std::move(c.args)); },
          [&](cmd::Self& c) { return run_self_install(std::move(std::get<cmd::SelfInstall>(c.command).args)); },
          [&](cmd::HubReport& c) { return run_hub_report(std::move(c.args)); },
      },
      cli.command);
}

}  // namespace zimbrel::cli
