/*
 * Models a parsed command line as nested variants: CliCommand holds the chosen top command, and a
 * command with subcommands holds a further variant, down to the argument record. `zimbrel compose
 * undo`, for instance, becomes a Compose whose command holds a ComposeUndo with its ConfirmArgs.
 * cli_from_arg_matches fills the value, and Cli pairs it with the json flag. Because some records
 * sit behind unique_ptr, the whole tree can be moved but not copied.
 */
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "cli/args/records.hpp"

namespace zimbrel::cli {

// One type per command and subcommand, each carrying its argument record.
namespace cmd {

// The record lives on the heap, so the variants around it store a pointer instead of the whole
// record. A default-constructed HubCreate has a null pointer, which must be set before a handler
// reads it.
struct HubCreate { std::unique_ptr<CreateArgs> args; };
struct HubTemplates {};
struct HubServices { ServicesCommand command; };
struct HubRegenerate { ConfirmArgs args; };
using HubCommand = std::variant<HubCreate, HubTemplates, HubServices, HubRegenerate>;

struct EngineCreate { std::unique_ptr<EngineCreateArgs> args; };
struct EngineAttach { EngineAttachArgs args; };
struct EngineDetach { EngineDetachArgs args; };
using EngineCommand = std::variant<EngineCreate, EngineAttach, EngineDetach>;

struct CoordCreate { std::unique_ptr<CoordCreateArgs> args; };
using CoordCommand = std::variant<CoordCreate>;

// This ShowArgs comes from namespace compose; ConfigShow carries a different type of the same name
// from namespace config.
struct ComposeShow { compose::ShowArgs args; };
struct ComposeValidate { Target args; };
struct ComposeEdit { Target args; };
struct ComposeReset { ConfirmArgs args; };
struct ComposeUndo { ConfirmArgs args; };
using ComposeCommand = std::variant<ComposeShow, ComposeValidate, ComposeEdit, ComposeReset, ComposeUndo>;

struct ConfigShow { config::ShowArgs args; };
struct ConfigSet { SetArgs args; };
struct ConfigUnset { UnsetArgs args; };
using ConfigCommand = std::variant<ConfigShow, ConfigSet, ConfigUnset>;

struct JobList { ListArgs args; };
struct JobRun { RunArgs args; };
using JobCommand = std::variant<JobList, JobRun>;

struct SelfInstall { InstallArgs args; };
using SelfCommand = std::variant<SelfInstall>;

struct Hub { HubCommand command; };
struct Engine { EngineCommand command; };
struct Coord { CoordCommand command; };
// Up, Stop, Pull and others carry the same Target record, so the wrapper type alone tells a
// visitor which command was chosen.
struct Up { Target args; };
struct Wait { WaitArgs args; };
struct Stop { Target args; };
struct Restart { RestartArgs args; };
struct Down { DownArgs args; };
struct Pull { Target args; };
struct Status { Target args; };
struct Ps { Target args; };
struct Logs { LogsArgs args; };
struct List {};
struct Authorize { std::unique_ptr<AuthorizeArgs> args; };
struct Update { UpdateArgs args; };
struct Rollback { RollbackArgs args; };
struct Freeze { FreezeArgs args; };
struct Unfreeze { FreezeArgs args; };
struct Open { OpenArgs args; };
struct Superuser { SuperuserArgs args; };
struct Checkout { CheckoutArgs args; };
struct Compose { ComposeCommand command; };
struct Config { ConfigCommand command; };
struct Job { JobCommand command; };
struct Inspect { InspectArgs args; };
struct Check { Target args; };
struct Backup { BackupArgs args; };
struct Restore { RestoreArgs args; };
struct Doctor { DoctorArgs args; };
struct Report { ReportArgs args; };
struct Forget { Target args; };
struct Purge { PurgeArgs args; };
struct Destroy { DestroyArgs args; };
struct Self { SelfCommand command; };
struct HubReport { HubReportArgs args; };

}  // namespace cmd

// The chosen command, in the order of the top command's subcommands.
using CliCommand =
    std::variant<cmd::Hub, cmd::Engine, cmd::Coord, cmd::Up, cmd::Wait, cmd::Stop, cmd::Restart, cmd::Down, cmd::Pull,
                 cmd::Status, cmd::Ps, cmd::Logs, cmd::List, cmd::Authorize, cmd::Update, cmd::Rollback, cmd::Freeze,
                 cmd::Unfreeze, cmd::Open, cmd::Superuser, cmd::Checkout, cmd::Compose, cmd::Config, cmd::Job,
                 cmd::Inspect, cmd::Check, cmd::Backup, cmd::Restore, cmd::Doctor, cmd::Report, cmd::Forget, cmd::Purge,
                 cmd::Destroy, cmd::Self, cmd::HubReport>;

// The whole command line as read.
struct Cli {
  // A variant has no unset state here: a default-constructed Cli holds the first alternative at
  // both levels, a HubCreate with null args.
  CliCommand command;
  bool json = false;
};

// Reads the top command's matches into a Cli, moving every value out of them.
ReadResult<Cli> cli_from_arg_matches(ArgMatches& matches);

}  // namespace zimbrel::cli
