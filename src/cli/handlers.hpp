#pragma once

// One handler per command. Each takes its command's argument record (and the global --json where
// the command has a document to print) and answers success or the error to report. Each is
// defined in its command's own module.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/program.hpp"
#include "cli/args/records.hpp"

namespace zimbrel::cli {

CommandResult run_hub_create(std::unique_ptr<CreateArgs> args, bool json);
CommandResult print_hub_templates(bool json);
CommandResult run_hub_services_list(Target target, bool json);
CommandResult run_hub_services_add(ChangeArgs args, bool json);
CommandResult run_hub_services_remove(ChangeArgs args, bool json);
CommandResult run_hub_services_apply(Target target, bool json);
CommandResult run_hub_regenerate(ConfirmArgs args);

CommandResult run_engine_create(std::unique_ptr<EngineCreateArgs> args);
// `engine attach` with the hub to join; `engine detach` without one.
CommandResult run_engine_attach(Target target, std::optional<std::string> hub);

CommandResult run_coord_create(std::unique_ptr<CoordCreateArgs> args);

// The compose steps that `stop` and `pull` run on a deployment.
enum class ComposeAction { Stop, Pull };

CommandResult run_up(Target target);
CommandResult run_wait(WaitArgs args, bool json);
CommandResult run_compose_for_target(Target target, ComposeAction action);
CommandResult run_restart(RestartArgs args);
CommandResult run_down(DownArgs args);
CommandResult run_status(Target target, bool json);
CommandResult run_ps(Target target, bool json);
CommandResult run_logs(LogsArgs args);
CommandResult run_list(bool json);

CommandResult run_authorize(std::unique_ptr<AuthorizeArgs> args);
CommandResult run_update(UpdateArgs args, bool json);
CommandResult run_rollback(RollbackArgs args, bool json);
CommandResult run_freeze(FreezeArgs args, bool json);
CommandResult run_unfreeze(FreezeArgs args, bool json);
CommandResult run_open(OpenArgs args);
CommandResult run_superuser(SuperuserArgs args);
CommandResult run_checkout(CheckoutArgs args);

CommandResult run_compose_show(compose::ShowArgs args);
CommandResult run_compose_validate(Target target);
CommandResult run_compose_edit(Target target);
CommandResult run_compose_reset(ConfirmArgs args);
CommandResult run_compose_undo(ConfirmArgs args);

CommandResult run_config_show(config::ShowArgs args);
CommandResult run_config_set(SetArgs args);
CommandResult run_config_unset(UnsetArgs args);

CommandResult run_job_list(ListArgs args, bool json);
CommandResult run_job_run(RunArgs args, bool json);

CommandResult run_inspect(InspectArgs args, bool json);
CommandResult run_check(Target target, bool json);
CommandResult run_backup(BackupArgs args);
CommandResult run_restore(RestoreArgs args);

CommandResult run_doctor(DoctorArgs args, bool json);
CommandResult run_report(ReportArgs args);
CommandResult run_forget(Target target);
CommandResult run_purge(PurgeArgs args);
CommandResult run_destroy(DestroyArgs args);
CommandResult run_self_install(InstallArgs args);
CommandResult run_hub_report(HubReportArgs args);

}  // namespace zimbrel::cli
