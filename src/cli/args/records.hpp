/*
 * Defines the plain records that carry a command's arguments after parsing, and declares the
 * readers that fill them from ArgMatches. The type of a field tells how absence is treated: an
 * optional or a vector stays empty, while a plain text, path, number, mode or flag must have a
 * value or the reader returns a ReadError. Initial values on plain fields are therefore not
 * defaults of the command line, since a reader either overwrites them or fails. Reading moves
 * values out, so run one reader once for a given set of matches.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/matches.hpp"
#include "cli/args/value_types.hpp"

namespace zimbrel::cli {

// Holds the record or the reason it could not be read. Check it before use, as dereferencing an
// expected that holds an error is undefined behaviour.
template <class T>
using ReadResult = std::expected<T, ReadError>;

// The deployment a command acts on; both absent means the current folder.
struct Target {
  std::optional<std::string> target;
  std::optional<std::string> in_deployment;
};

// For commands that need nothing beyond a target and a confirmation flag.
struct ConfirmArgs {
  Target target;
  bool yes = false;
};

struct FreezeArgs {
  Target target;
  // Empty when no services were named; the record does not tell that apart from an empty list.
  std::vector<std::string> services;
};

// The largest record. Its reader goes through the fields in this order, and the first required one
// without a value becomes the error.
struct CreateArgs {
  std::optional<std::string> dir;
  std::optional<std::string> name;
  std::optional<std::string> server;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::string tarrow;
  // C++ reserves the word template, so the field cannot carry the same name as its argument id.
  std::optional<std::string> template_id;  // `template`
  // Three states: no value when the option was not given, an empty list, or the names listed. The
  // other lists here are plain vectors, where not given and empty look the same.
  std::optional<std::vector<std::string>> services;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  bool ssl = false;
  std::optional<std::string> domain;
  std::string admin;
  std::optional<std::string> admin_password;
  std::vector<std::string> hosts;
  // Empty means that no reach was given; the reader puts no value in its place.
  std::optional<Reach> reach;
  // Must be present in the matches. The initial value does not step in for a missing mesh, which
  // is an error.
  MeshMode mesh = MeshMode::Coordination;
  bool mesh_only = false;
  std::optional<std::string> mesh_key;
  std::optional<std::string> mesh_coord_url;
  bool dev = false;
  std::optional<std::string> dev_branch;
  std::vector<std::string> from_source;
  std::vector<std::string> debug;
  std::optional<std::string> ollama;
  std::vector<std::string> repositories;
  // Required in the same way as mesh.
  StorageKind storage = StorageKind::Volumes;
  std::vector<std::string> images;
  std::vector<std::string> service_images;
  std::string org;
  std::string user;
  std::optional<std::string> user_password;
  std::vector<std::string> redeem_token;
  std::size_t redeem_tokens = 0;
  bool dry_run = false;
  bool no_start = false;
  bool no_open = false;
  bool yes = false;
  bool wizard = false;
};

// Shared by adding and removing services, so a field added here shows up in both commands.
struct ChangeArgs {
  // Already parsed names, unlike the raw texts in CreateArgs and FreezeArgs.
  std::vector<ServiceName> services;
  std::vector<std::string> images;
  std::optional<std::string> in_hub;
  bool no_apply = false;
  bool no_open = false;
  bool yes = false;
};

// The subcommands of `hub services`.
namespace services_cmd {
struct List { Target target; };
// Add and Remove hold the same data but are separate types, so a visitor of ServicesCommand can
// tell the two actions apart. List and Apply pair up likewise around a Target.
struct Add { ChangeArgs args; };
struct Remove { ChangeArgs args; };
struct Apply { Target target; };
}  // namespace services_cmd
using ServicesCommand = std::variant<services_cmd::List, services_cmd::Add, services_cmd::Remove, services_cmd::Apply>;

// Has the same port, ssl and admin fields as CreateArgs, but they are read by a separate reader,
// so a change to one does not reach the other.
struct CoordCreateArgs {
  std::optional<std::string> dir;
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  bool ssl = false;
  std::string admin;
  std::optional<std::string> admin_password;
  std::optional<std::string> admin_email;
  bool no_start = false;
  bool dry_run = false;
};

struct AuthorizeArgs {
  Target target;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::vector<std::string> hosts;
  std::optional<Reach> reach;
  // What was asked for by name. Use effective_mesh_key_mode to act on it, since request_auth_key
  // can override this.
  MeshKeyMode mesh_key = MeshKeyMode::Auto;
  // Wins over mesh_key: with mesh_key at Auto and this set, the effective mode is Fresh; with this
  // unset it stays Auto.
  bool request_auth_key = false;
  bool no_open = false;
  bool yes = false;

  // fresh when --request-auth-key was given, else what --mesh-key says.
  MeshKeyMode effective_mesh_key_mode() const { return request_auth_key ? MeshKeyMode::Fresh : mesh_key; }
};

// Nothing here is required, and the reader does not check the combination, so service and image
// may both be empty or both be set.
struct InspectArgs {
  std::optional<std::string> service;
  std::optional<std::string> image;
  std::optional<std::string> in_deployment;
};

struct LogsArgs {
  Target target;
  std::optional<std::string> service;
  // Empty when no number was given, which differs from a given 0.
  std::optional<std::uint32_t> tail;
  bool follow = false;
};

// Only service is required. The user name, password and email may each be empty, and code that
// uses them has to cope with that.
struct SuperuserArgs {
  std::string service;
  std::optional<std::string> in_deployment;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> email;
};

struct BackupArgs {
  std::filesystem::path into;
  std::optional<std::string> in_deployment;
};

// The switches are read independently of one another; the reader rejects no combination.
struct RestoreArgs {
  std::filesystem::path backup;
  std::optional<std::string> in_deployment;
  bool raw = false;
  bool skip_postgres = false;
  bool skip_minio = false;
  bool yes = false;
};

struct DestroyArgs {
  Target target;
  bool yes = false;
  bool local_only = false;
};

struct EngineCreateArgs {
  std::optional<std::string> dir;
  std::optional<std::string> name;
  std::optional<std::string> server;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> hub;
  // A plain switch, not the MeshMode that CreateArgs keeps under the same name.
  bool mesh = false;
  bool no_start = false;
  bool no_open = false;
};

struct EngineAttachArgs {
  Target target;
  // Required, while EngineCreateArgs may leave hub empty.
  std::string hub;
};

// Wraps a lone Target so that the command has a type of its own.
struct EngineDetachArgs {
  Target target;
};

struct WaitArgs {
  Target target;
  std::uint64_t timeout = 0;  // seconds
};

// Both fields may be empty, so the record by itself does not guarantee that a service was named.
struct RestartArgs {
  std::optional<std::string> service;
  std::optional<std::string> in_deployment;
};

struct DownArgs {
  Target target;
  bool volumes = false;
  bool yes = false;
};

// The reader copies the switches as given and does not resolve conflicts, such as no_backup
// together with a backup_into path.
struct UpdateArgs {
  Target target;
  bool check = false;
  std::optional<std::string> service;
  bool infra = false;
  bool major = false;
  bool no_backup = false;
  std::optional<std::filesystem::path> backup_into;
  bool yes = false;
};

struct RollbackArgs {
  Target target;
  bool check = false;
  bool with_data = false;
  bool yes = false;
};

struct OpenArgs {
  Target target;
  std::optional<std::string> service;
  bool print = false;
};

struct CheckoutArgs {
  std::optional<std::string> branch;
  std::optional<std::string> in_deployment;
  std::optional<std::string> service;
};

namespace compose {
// Lives in its own namespace because config has a different ShowArgs; name the namespace when
// using either one.
struct ShowArgs {
  Target target;
  bool generated = false;
  bool previous = false;
};
}  // namespace compose

namespace config {
struct ShowArgs {
  std::string service;
  std::optional<std::string> in_deployment;
};
}  // namespace config

// All three texts must be present, though each may be an empty string. UnsetArgs is the same
// without the value.
struct SetArgs {
  std::string service;
  std::string key;
  std::string value;
  std::optional<std::string> in_deployment;
};

struct UnsetArgs {
  std::string service;
  std::string key;
  std::optional<std::string> in_deployment;
};

struct ListArgs {
  std::optional<std::string> service;
  std::optional<std::string> in_deployment;
};

struct RunArgs {
  std::string service;
  std::string job;
  // Further texts in the order they were given; duplicates are kept.
  std::vector<std::string> extra;
  std::optional<std::string> in_deployment;
};

struct DoctorArgs {
  bool fix = false;
  bool yes = false;
};

struct ReportArgs {
  std::string service;
  std::optional<std::string> in_deployment;
  bool open = false;
};

struct PurgeArgs {
  Target target;
  bool yes = false;
};

struct InstallArgs {
  // Empty when no folder was given; the choice of one is left to the code that uses the record.
  std::optional<std::filesystem::path> dir;
};

// Unlike the records above that name a deployment, this one has no optional fields: every path and
// the gateway must be given.
struct HubReportArgs {
  std::filesystem::path seed;
  std::filesystem::path state;
  std::string gateway;
  std::filesystem::path tailscale_socket;
};

// Every value of a repeatable option, in command-line order; empty when it was not given.
std::vector<std::string> collect_arg_strings(ArgMatches& m, std::string_view id);
// The same for service names, each as parse_service_arg answers it.
std::vector<ServiceName> collect_service_args(ArgMatches& m, std::string_view id);

// The readers: each moves the values of its fields out of the matches, in field order.
ReadResult<Target> target_from_arg_matches(ArgMatches& m);
// Fails when yes has no stored value; an absent target is accepted.
ReadResult<ConfirmArgs> confirm_args_from_arg_matches(ArgMatches& m);
ReadResult<FreezeArgs> freeze_args_from_arg_matches(ArgMatches& m);
ReadResult<CreateArgs> create_args_from_arg_matches(ArgMatches& m);
ReadResult<ChangeArgs> change_args_from_arg_matches(ArgMatches& m);
// Fails also when the subcommand is missing or unknown, and passes on an error from reading the
// arguments of add or remove.
ReadResult<ServicesCommand> services_command_from_arg_matches(ArgMatches& m);
ReadResult<CoordCreateArgs> coord_create_args_from_arg_matches(ArgMatches& m);
ReadResult<AuthorizeArgs> authorize_args_from_arg_matches(ArgMatches& m);
ReadResult<InspectArgs> inspect_args_from_arg_matches(ArgMatches& m);
ReadResult<LogsArgs> logs_args_from_arg_matches(ArgMatches& m);
ReadResult<SuperuserArgs> superuser_args_from_arg_matches(ArgMatches& m);
ReadResult<BackupArgs> backup_args_from_arg_matches(ArgMatches& m);
ReadResult<RestoreArgs> restore_args_from_arg_matches(ArgMatches& m);
ReadResult<DestroyArgs> destroy_args_from_arg_matches(ArgMatches& m);
ReadResult<EngineCreateArgs> engine_create_args_from_arg_matches(ArgMatches& m);
ReadResult<EngineAttachArgs> engine_attach_args_from_arg_matches(ArgMatches& m);
ReadResult<EngineDetachArgs> engine_detach_args_from_arg_matches(ArgMatches& m);
ReadResult<WaitArgs> wait_args_from_arg_matches(ArgMatches& m);
ReadResult<RestartArgs> restart_args_from_arg_matches(ArgMatches& m);
ReadResult<DownArgs> down_args_from_arg_matches(ArgMatches& m);
ReadResult<UpdateArgs> update_args_from_arg_matches(ArgMatches& m);
ReadResult<RollbackArgs> rollback_args_from_arg_matches(ArgMatches& m);
ReadResult<OpenArgs> open_args_from_arg_matches(ArgMatches& m);
ReadResult<CheckoutArgs> checkout_args_from_arg_matches(ArgMatches& m);
ReadResult<compose::ShowArgs> compose_show_args_from_arg_matches(ArgMatches& m);
ReadResult<config::ShowArgs> config_show_args_from_arg_matches(ArgMatches& m);
ReadResult<SetArgs> set_args_from_arg_matches(ArgMatches& m);
ReadResult<UnsetArgs> unset_args_from_arg_matches(ArgMatches& m);
ReadResult<ListArgs> list_args_from_arg_matches(ArgMatches& m);
ReadResult<RunArgs> run_args_from_arg_matches(ArgMatches& m);
ReadResult<DoctorArgs> doctor_args_from_arg_matches(ArgMatches& m);
ReadResult<ReportArgs> report_args_from_arg_matches(ArgMatches& m);
ReadResult<PurgeArgs> purge_args_from_arg_matches(ArgMatches& m);
ReadResult<InstallArgs> install_args_from_arg_matches(ArgMatches& m);
ReadResult<HubReportArgs> hub_report_args_from_arg_matches(ArgMatches& m);

}  // namespace zimbrel::cli
