/*
 * Turns the matches of a parsed command line into typed records, with one reader per record. Each
 * reader takes values by id out of the ArgMatches it is given, so the matches are passed as
 * mutable and are used up by the reading. Readers with required values go through Fields, which
 * keeps the first missing one and lets the reader run on until done yields either the record or
 * that error. Readers whose values may all be absent have no error to return. Texts that stand for
 * a typed value are parsed again here, and a refusal at that point throws.
 */
#include <fmt/format.h>

#include "cli/args/records.hpp"

namespace zimbrel::cli {

namespace {

// Reads fields one by one; the first field that should have a value and has none is the error.
class Fields {
 public:
  // Only a reference is kept, so the matches must outlive this object. A reader may also take from
  // the same matches directly while it exists.
  explicit Fields(ArgMatches& m) : m_(m) {}

  // text and path hand absence on as an empty optional and record nothing, so they suit values a
  // command can do without.
  std::optional<std::string> text(std::string_view id) { return m_.take_text(id); }
  std::optional<std::filesystem::path> path(std::string_view id) { return m_.take_path(id); }
  std::vector<std::string> texts(std::string_view id) { return m_.take_texts(id); }

  // From here down to number, absence is recorded as an error and a filler is returned. A reader
  // that uses these must end in done, or the filler would pass for a real value.
  std::string required_text(std::string_view id) { return required(id, m_.take_text(id)); }
  std::filesystem::path required_path(std::string_view id) { return required(id, m_.take_path(id)); }
  // A flag needs a stored true or false. No value at all counts as a missing argument and is not
  // read as false.
  bool flag(std::string_view id) { return required(id, m_.take_flag(id)); }
  // The result is 64 bits wide whatever the kind; callers with narrower fields cast it down
  // themselves.
  std::uint64_t number(std::string_view id, ArgKind kind) { return required(id, m_.take_number(id, kind)); }

  // Ends a reader. The record is handed over even when fields are missing, and is dropped here in
  // favour of the recorded error, so a half-filled record does not get out.
  template <class T>
  ReadResult<T> done(T value) {
    if (error_) return std::unexpected(*error_);
    // value is the function's own parameter, so this return moves it into the result.
    return value;
  }

 private:
  // Shared by the required getters: unwraps the value or records the miss. T must be default
  // constructible, because a miss still has to return something.
  template <class T>
  T required(std::string_view id, std::optional<T> value) {
    if (!value) {
      // Later misses do not replace the first. If tarrow and admin are both absent in create,
      // tarrow is read first and is the one reported.
      if (!error_) error_ = ReadError::missing_argument(id);
      // Returning a filler instead of stopping lets the readers stay plain lists of assignments
      // without a check after each field.
      return T{};
    }
    return std::move(*value);
  }

  ArgMatches& m_;
  // Empty until the first miss and not reset afterwards.
  std::optional<ReadError> error_;
};

// A value that its parser accepted while parsing.
template <class T>
T parsed(std::expected<T, std::string> value) {
  // The same text got through parsing, so a refusal here means that the parser and the reader
  // disagree. That is a programming error, so it is thrown and not returned as a ReadError.
  if (!value) throw std::logic_error("a value the parser accepted is refused on reading: " + value.error());
  return std::move(*value);
}

// Has no error path: both values are optional. The other readers dereference its result unchecked,
// so if this ever returns an error, each of those places needs a check first.
ReadResult<Target> read_target(ArgMatches& m) {
  Target t;
  t.target = m.take_text("target");
  t.in_deployment = m.take_text("in_deployment");
  return t;
}

}  // namespace

std::vector<std::string> collect_arg_strings(ArgMatches& m, std::string_view id) { return m.take_texts(id); }

std::vector<ServiceName> collect_service_args(ArgMatches& m, std::string_view id) {
  std::vector<ServiceName> names;
  // The list returned by take_texts lives until the loop ends, so referring to its elements is
  // fine. The order and any duplicates are kept, and a refused name throws out of the whole
  // function.
  for (auto& text : m.take_texts(id)) names.push_back(parsed(parse_service_arg(text)));
  return names;
}

ReadResult<Target> target_from_arg_matches(ArgMatches& m) { return read_target(m); }

ReadResult<ConfirmArgs> confirm_args_from_arg_matches(ArgMatches& m) {
  ConfirmArgs out;
  // The dereference relies on read_target having no error path. Reading the target before Fields
  // exists loses nothing, as neither of its values can be reported missing.
  out.target = *read_target(m);
  Fields f(m);
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<FreezeArgs> freeze_args_from_arg_matches(ArgMatches& m) {
  FreezeArgs out;
  out.target = *read_target(m);
  // Naming no services is not an error; the list is then empty.
  out.services = collect_arg_strings(m, "services");
  return out;
}

// The order of the reads decides which missing value is reported, so moving a required read
// changes the error the user sees when several are absent.
ReadResult<CreateArgs> create_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  CreateArgs out;
  out.dir = f.text("dir");
  out.name = f.text("name");
  out.server = f.text("server");
  out.identifier = f.text("identifier");
  out.description = f.text("description");
  out.tarrow = f.required_text("tarrow");
  out.template_id = f.text("template");
  // Asks first whether the option is present, since texts gives an empty list either way. Without
  // the check, a services option that was not given would look like an empty choice.
  if (m.contains("services")) out.services = f.texts("services");
  // The cast drops high bits without notice: 65616 would become 80. The kind passed must therefore
  // stay matched to the width of the field, here and for https_port.
  out.http_port = static_cast<std::uint16_t>(f.number("http_port", ArgKind::U16));
  out.https_port = static_cast<std::uint16_t>(f.number("https_port", ArgKind::U16));
  out.ssl = f.flag("ssl");
  out.domain = f.text("domain");
  out.admin = f.required_text("admin");
  out.admin_password = f.text("admin_password");
  out.hosts = f.texts("hosts");
  // No reach is allowed and leaves the field empty, unlike mesh and storage below, which must have
  // a value.
  if (auto reach = f.text("reach")) out.reach = parsed(parse_reach(*reach));
  if (auto mesh = f.text("mesh")) {
    out.mesh = parsed(parse_mesh_mode(*mesh));
  } else {
    // Called only to record that mesh is missing; the text it returns is ignored. Without it the
    // record would go out with its initial MeshMode as if that had been chosen.
    f.required_text("mesh");
  }
  out.mesh_only = f.flag("mesh_only");
  // Kept as plain text, while authorize parses the value of the same id into a MeshKeyMode.
  out.mesh_key = f.text("mesh_key");
  out.mesh_coord_url = f.text("mesh_coord_url");
  out.dev = f.flag("dev");
  out.dev_branch = f.text("dev_branch");
  out.from_source = f.texts("from_source");
  out.debug = f.texts("debug");
  out.ollama = f.text("ollama");
  out.repositories = f.texts("repositories");
  if (auto storage = f.text("storage")) {
    out.storage = parsed(parse_storage_kind(*storage));
  } else {
    // As for mesh: records the missing storage so that the initial StorageKind is not taken for a
    // choice.
    f.required_text("storage");
  }
  out.images = f.texts("images");
  out.service_images = f.texts("service_images");
  out.org = f.required_text("org");
  out.user = f.required_text("user");
  out.user_password = f.text("user_password");
  out.redeem_token = f.texts("redeem_token");
  // The kind asks for the platform's size type, which matches the cast.
  out.redeem_tokens = static_cast<std::size_t>(f.number("redeem_tokens", ArgKind::Usize));
  out.dry_run = f.flag("dry_run");
  out.no_start = f.flag("no_start");
  out.no_open = f.flag("no_open");
  out.yes = f.flag("yes");
  out.wizard = f.flag("wizard");
  return f.done(std::move(out));
}

ReadResult<ChangeArgs> change_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  ChangeArgs out;
  // Goes past Fields, so an absent list is simply empty, and each name is parsed into a
  // ServiceName on the way.
  out.services = collect_service_args(m, "services");
  out.images = f.texts("images");
  out.in_hub = f.text("in_hub");
  out.no_apply = f.flag("no_apply");
  out.no_open = f.flag("no_open");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<ServicesCommand> services_command_from_arg_matches(ArgMatches& m) {
  // The result carries the subcommand's name together with its own matches. The readers below must
  // be given those inner matches, not m.
  auto sub = m.take_subcommand();
  if (!sub) {
    return std::unexpected(
        ReadError{ReadError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
  }
  // These are references into sub, so sub has to stay alive until the chosen reader is done.
  auto& [name, matches] = *sub;
  if (name == "list") return services_cmd::List{*read_target(matches)};
  // Both take the same arguments and share one reader; only the alternative of the variant tells
  // them apart afterwards.
  if (name == "add" || name == "remove") {
    auto args = change_args_from_arg_matches(matches);
    // The error is passed on as it is, because the result types differ and the expected cannot be
    // returned directly.
    if (!args) return std::unexpected(args.error());
    if (name == "add") return services_cmd::Add{std::move(*args)};
    return services_cmd::Remove{std::move(*args)};
  }
  if (name == "apply") return services_cmd::Apply{*read_target(matches)};
  // Reached when a subcommand has a name with no branch above, so a new subcommand needs a branch
  // here as well as an alternative in ServicesCommand.
  return std::unexpected(
      ReadError{ReadError::Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)});
}

ReadResult<CoordCreateArgs> coord_create_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  CoordCreateArgs out;
  out.dir = f.text("dir");
  out.name = f.text("name");
  out.domain = f.text("domain");
  // Same pairing of kind and cast as in create_args_from_arg_matches.
  out.http_port = static_cast<std::uint16_t>(f.number("http_port", ArgKind::U16));
  out.https_port = static_cast<std::uint16_t>(f.number("https_port", ArgKind::U16));
  out.ssl = f.flag("ssl");
  out.admin = f.required_text("admin");
  out.admin_password = f.text("admin_password");
  out.admin_email = f.text("admin_email");
  out.no_start = f.flag("no_start");
  out.dry_run = f.flag("dry_run");
  return f.done(std::move(out));
}

ReadResult<AuthorizeArgs> authorize_args_from_arg_matches(ArgMatches& m) {
  AuthorizeArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.identifier = f.text("identifier");
  out.description = f.text("description");
  out.hosts = f.texts("hosts");
  if (auto reach = f.text("reach")) out.reach = parsed(parse_reach(*reach));
  if (auto mode = f.text("mesh_key")) {
    out.mesh_key = parsed(parse_mesh_key_mode(*mode));
  } else {
    // Records the missing mode, as create does for mesh. This happens even when request_auth_key
    // is set, so that flag does not stand in for mesh_key.
    f.required_text("mesh_key");
  }
  out.request_auth_key = f.flag("request_auth_key");
  out.no_open = f.flag("no_open");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<InspectArgs> inspect_args_from_arg_matches(ArgMatches& m) {
  InspectArgs out;
  // Each value is optional, so the matches are read directly and no Fields is needed.
  out.service = m.take_text("service");
  out.image = m.take_text("image");
  out.in_deployment = m.take_text("in_deployment");
  return out;
}

ReadResult<LogsArgs> logs_args_from_arg_matches(ArgMatches& m) {
  LogsArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.service = f.text("service");
  // Taken from the matches and not through f.number, which would report an absent tail as an
  // error. Absence leaves the field empty.
  if (auto tail = m.take_number("tail", ArgKind::U32)) out.tail = static_cast<std::uint32_t>(*tail);
  out.follow = f.flag("follow");
  return f.done(std::move(out));
}

ReadResult<SuperuserArgs> superuser_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  SuperuserArgs out;
  out.service = f.required_text("service");
  out.in_deployment = f.text("in_deployment");
  out.username = f.text("username");
  out.password = f.text("password");
  out.email = f.text("email");
  return f.done(std::move(out));
}

ReadResult<BackupArgs> backup_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  BackupArgs out;
  out.into = f.required_path("into");
  out.in_deployment = f.text("in_deployment");
  return f.done(std::move(out));
}

ReadResult<RestoreArgs> restore_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  RestoreArgs out;
  out.backup = f.required_path("backup");
  out.in_deployment = f.text("in_deployment");
  out.raw = f.flag("raw");
  out.skip_postgres = f.flag("skip_postgres");
  out.skip_minio = f.flag("skip_minio");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<DestroyArgs> destroy_args_from_arg_matches(ArgMatches& m) {
  DestroyArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.yes = f.flag("yes");
  out.local_only = f.flag("local_only");
  return f.done(std::move(out));
}

ReadResult<EngineCreateArgs> engine_create_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  EngineCreateArgs out;
  out.dir = f.text("dir");
  out.name = f.text("name");
  out.server = f.text("server");
  out.identifier = f.text("identifier");
  out.description = f.text("description");
  out.hub = f.text("hub");
  out.mesh = f.flag("mesh");
  out.no_start = f.flag("no_start");
  out.no_open = f.flag("no_open");
  return f.done(std::move(out));
}

ReadResult<EngineAttachArgs> engine_attach_args_from_arg_matches(ArgMatches& m) {
  EngineAttachArgs out;
  out.target = *read_target(m);
  Fields f(m);
  // Required here, while the create reader for engines accepts a missing hub.
  out.hub = f.required_text("hub");
  return f.done(std::move(out));
}

ReadResult<EngineDetachArgs> engine_detach_args_from_arg_matches(ArgMatches& m) {
  return EngineDetachArgs{*read_target(m)};
}

ReadResult<WaitArgs> wait_args_from_arg_matches(ArgMatches& m) {
  WaitArgs out;
  out.target = *read_target(m);
  Fields f(m);
  // The field is 64 bits wide, so this number needs no cast.
  out.timeout = f.number("timeout", ArgKind::U64);
  return f.done(std::move(out));
}

ReadResult<RestartArgs> restart_args_from_arg_matches(ArgMatches& m) {
  RestartArgs out;
  out.service = m.take_text("service");
  out.in_deployment = m.take_text("in_deployment");
  return out;
}

ReadResult<DownArgs> down_args_from_arg_matches(ArgMatches& m) {
  DownArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.volumes = f.flag("volumes");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<UpdateArgs> update_args_from_arg_matches(ArgMatches& m) {
  UpdateArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.check = f.flag("check");
  out.service = f.text("service");
  out.infra = f.flag("infra");
  out.major = f.flag("major");
  out.no_backup = f.flag("no_backup");
  // Optional, and read whether or not no_backup is set; the reader does not check how the two go
  // together.
  out.backup_into = f.path("backup_into");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<RollbackArgs> rollback_args_from_arg_matches(ArgMatches& m) {
  RollbackArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.check = f.flag("check");
  out.with_data = f.flag("with_data");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<OpenArgs> open_args_from_arg_matches(ArgMatches& m) {
  OpenArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.service = f.text("service");
  out.print = f.flag("print");
  return f.done(std::move(out));
}

ReadResult<CheckoutArgs> checkout_args_from_arg_matches(ArgMatches& m) {
  CheckoutArgs out;
  // Nothing is required, so the record can come back with all three fields empty.
  out.branch = m.take_text("branch");
  out.in_deployment = m.take_text("in_deployment");
  out.service = m.take_text("service");
  return out;
}

ReadResult<compose::ShowArgs> compose_show_args_from_arg_matches(ArgMatches& m) {
  compose::ShowArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.generated = f.flag("generated");
  out.previous = f.flag("previous");
  return f.done(std::move(out));
}

ReadResult<config::ShowArgs> config_show_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  config::ShowArgs out;
  out.service = f.required_text("service");
  out.in_deployment = f.text("in_deployment");
  return f.done(std::move(out));
}

ReadResult<SetArgs> set_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  SetArgs out;
  out.service = f.required_text("service");
  out.key = f.required_text("key");
  // Any text is accepted as it is, an empty one included; only absence is an error.
  out.value = f.required_text("value");
  out.in_deployment = f.text("in_deployment");
  return f.done(std::move(out));
}

ReadResult<UnsetArgs> unset_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  UnsetArgs out;
  out.service = f.required_text("service");
  out.key = f.required_text("key");
  out.in_deployment = f.text("in_deployment");
  return f.done(std::move(out));
}

ReadResult<ListArgs> list_args_from_arg_matches(ArgMatches& m) {
  ListArgs out;
  out.service = m.take_text("service");
  out.in_deployment = m.take_text("in_deployment");
  return out;
}

ReadResult<RunArgs> run_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  RunArgs out;
  out.service = f.required_text("service");
  out.job = f.required_text("job");
  // Keeps the command-line order, and is empty when nothing extra was given.
  out.extra = f.texts("extra");
  out.in_deployment = f.text("in_deployment");
  return f.done(std::move(out));
}

ReadResult<DoctorArgs> doctor_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  DoctorArgs out;
  out.fix = f.flag("fix");
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

ReadResult<ReportArgs> report_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  ReportArgs out;
  out.service = f.required_text("service");
  out.in_deployment = f.text("in_deployment");
  out.open = f.flag("open");
  return f.done(std::move(out));
}

ReadResult<PurgeArgs> purge_args_from_arg_matches(ArgMatches& m) {
  PurgeArgs out;
  out.target = *read_target(m);
  Fields f(m);
  out.yes = f.flag("yes");
  return f.done(std::move(out));
}

// An absent dir stays an empty optional, so this reader has no error to return.
ReadResult<InstallArgs> install_args_from_arg_matches(ArgMatches& m) { return InstallArgs{m.take_path("dir")}; }

ReadResult<HubReportArgs> hub_report_args_from_arg_matches(ArgMatches& m) {
  Fields f(m);
  HubReportArgs out;
  // All four values are required, so the first one absent in this order is reported.
  out.seed = f.required_path("seed");
  out.state = f.required_path("state");
  out.gateway = f.required_text("gateway");
  out.tailscale_socket = f.required_path("tailscale_socket");
  return f.done(std::move(out));
}

}  // namespace zimbrel::cli
