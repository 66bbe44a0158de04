/*
 * Builds the whole command-line grammar of `zimbrel` as one tree of CommandDef values, along with
 * the fixed text of its top-level help. Control enters at build_cli_command, which wraps a
 * start-place function in a banner callback and passes it to build_command_tree. That creates the
 * root and hands it by reference to the add_* functions, which fill it in. Commands are built as
 * local values and moved into their parent, so a child must be complete before its parent takes
 * it. The code only describes commands, arguments, defaults and conflicts; it runs none of them.
 */
#include "cli/args/tree.hpp"

#include "cli/args/create_args.hpp"
#include "cli/args/groups.hpp"

namespace zimbrel::cli {

// Written by hand and not derived from the tree: build_command_tree assigns it to command_list as
// it stands. A command added, renamed or removed in the functions below needs the same change
// here, or the help and the parser disagree. `hub-report` has no line because it is hidden. Groups
// such as `compose`, `config` and `job` get one line for the group, while the `hub` and `engine`
// subcommands are listed one by one.
const std::string_view kTopCommandList =
    "Create a deployment:\n"
    "  hub create       A hub: tarrow, pimsel, wendle and the rest behind a gateway\n"
    "  hub templates    List the kinds of hub `hub create --template` makes\n"
    "  engine create    A plugin engine: one container running an org's plugins\n"
    "  coord create     A coordination server: what the other two authorize against\n"
    "\n"
    "Run it (any deployment):\n"
    "  up               Start it\n"
    "  wait             Block until a hub answers on every endpoint a client opens\n"
    "  stop             Stop its containers, keeping them\n"
    "  restart          Restart its containers, or one service's\n"
    "  down             Stop and remove its containers and networks; data is kept\n"
    "  pull             Download newer images without restarting anything\n"
    "  status           Show what it is and what is running\n"
    "  ps               List its containers\n"
    "  logs             Show its logs (-f to follow)\n"
    "  list             List the deployments this machine knows about\n"
    "\n"
    "Change a hub:\n"
    "  hub services     List, add or remove its services\n"
    "  authorize        Authorize it again: new addresses, or a mesh key\n"
    "  update           Update the services whose images changed upstream\n"
    "  rollback         Return to the images it ran before the last update\n"
    "  freeze           Have `update` leave it on the builds it runs\n"
    "  unfreeze         Let `update` move it again\n"
    "  open             Open it in a browser\n"
    "  superuser        Create an admin account in one service\n"
    "  checkout         List or switch the branches of a dev hub's source checkouts\n"
    "  compose          Show, validate, edit or reset its compose file\n"
    "  config           Show or set what a service is configured with beyond defaults\n"
    "  job              List or run the jobs a service offers beside its start\n"
    "  inspect          Show what a service's image says of itself\n"
    "  hub regenerate   Rewrite its generated files from its profile\n"
    "  check            Check that every service answers on every advertised address\n"
    "\n"
    "Change an engine:\n"
    "  engine attach    Join a hub's network, so its plugins reach the hub in Docker\n"
    "  engine detach    Leave the hub's network\n"
    "\n"
    "Back up a hub:\n"
    "  backup           Back up its database and object storage into a folder\n"
    "  restore          Restore a backup into it\n"
    "\n"
    "Troubleshoot:\n"
    "  doctor           Check whether Docker is ready, and optionally fix it\n"
    "  report           Write a bug report for one service, secrets removed\n"
    "\n"
    "Remove (least to most):\n"
    "  forget           Remove it from `list`; nothing on disk is touched\n"
    "  purge            Delete its data, keeping the deployment\n"
    "  destroy          Delete it completely: containers, data, folder, list entry\n"
    "\n"
    "Zimbrel itself:\n"
    "  self install     Put zimbrel on your PATH\n";

// Becomes after_help. The `--in` rule it states matters most for commands whose own positional is
// something else: in `zimbrel restart SERVICE --in MyHub` the bare word is the service, so the
// deployment can only be named through `--in`.
const std::string_view kTopClosingText =
    "<target> is a path or a name from `zimbrel list`. Left out, it is the\n"
    "deployment in the current directory. Every command that takes one also takes\n"
    "it as --in <target>. The \"hub\" groups above work on hubs only, and say so when\n"
    "given anything else.\n"
    "\n"
    "  zimbrel hub create ~/MyHub\n"
    "  zimbrel hub services add coffrel --in MyHub\n"
    "  zimbrel up MyHub\n"
    "  zimbrel status --json | jq .\n";

namespace {

using K = ArgKind;

// Covers commands whose arguments are just what add_target_args supplies. The about text is set
// after that helper has run, the same order used wherever a shared helper fills a command, so the
// text given here is the one that stands. A command with options of its own calls add_target_args
// directly instead, as `wait` and `logs` do.
CommandDef with_target(std::string_view name, std::string_view about) {
  CommandDef c(name, "");
  add_target_args(c);
  c.set_about(about);
  return c;
}

// Returns the finished group by value for the root to take over. The arguments of `create`,
// `services` and `regenerate` come from shared helpers, so a change to what they accept belongs in
// those helpers and not here.
CommandDef hub_group() {
  CommandDef hub("hub", "Create a hub, change its services, or regenerate its files");
  // `zimbrel hub` alone names no action, so the group insists on a subcommand. The other groups in
  // the tree, and the root itself, do the same.
  hub.requires_subcommand();

  CommandDef create("create", "");
  add_create_args(create);
  create.set_about("Create a hub: generate it, authorize it, write it, start it");
  // The move hands the finished command to the group. Changes made to the local variable after
  // this point would not reach the tree, which is why arguments and texts are set first.
  hub.sub(std::move(create));

  hub.sub(CommandDef("templates", "List the templates `hub create --template` takes"));

  CommandDef services("services", "");
  services.requires_subcommand();
  add_hub_services_subcommands(services);
  services.set_about("List a hub's services, add some, or take some out");
  hub.sub(std::move(services));

  CommandDef regenerate("regenerate", "");
  add_confirm_args(regenerate);
  // The two-text form gives a one-line summary and a longer text that opens with the same
  // sentence. Both have to be edited together to keep them in step.
  regenerate.set_about(
      "Write every generated file again from the hub's profile",
      "Write every generated file again from the hub's profile.\n\nThe compose file, the gateway and the service "
      "configs: what brings a hub created by an older Zimbrel up to the layout this one generates. `compose reset` "
      "does the compose file alone.");
  hub.sub(std::move(regenerate));
  return hub;
}

// `create` makes a new engine and so takes a folder, while `attach` and `detach` act on an
// existing one and take the shared target arguments. `attach` must also be told which hub to join;
// `detach` has no such option, since it only leaves the network the engine is on.
CommandDef engine_group() {
  CommandDef engine("engine", "Create a plugin engine, or attach one to a hub's network");
  engine.requires_subcommand();

  CommandDef create("create", "Create a plugin engine");
  // The group lists argument ids, not the spellings typed by the user: `no_start` here is
  // `--no-start` on the command line. Each id must match the first parameter of an arg() call
  // below, so renaming an argument means changing both places.
  create.group("EngineCreateArgs",
               {"dir", "name", "server", "identifier", "description", "hub", "mesh", "no_start", "no_open"});
  create.arg(positional("dir", "DIR", K::Text, "Where the engine lives. Defaults to the current directory"));
  create.arg(option("name", "name", "NAME", K::Text, "How this deployment is labelled. Defaults to the folder's name"));
  create.arg(option("server", "server", "SERVER", K::Text,
                    "The coordination server this engine configures itself against"));
  create.arg(option("identifier", "identifier", "IDENTIFIER", K::Text,
                    "The engine's name inside the organization it belongs to"));
  create.arg(option("description", "description", "DESCRIPTION", K::Text,
                    "A line about the engine, sent to the coordination server with the request"));
  // Text and not Path, because the value may be a deployment name as well as a folder. The same
  // holds for the hub given to `attach` and for the TARGET options further down.
  create.arg(option("hub", "hub", "HUB", K::Text,
                    "Join this hub's network (a name or a path), so the engine and the plugins it starts reach the hub "
                    "from inside Docker"));
  // Takes no value, so `--mesh` followed by a word leaves that word to be read as something else,
  // such as DIR.
  create.arg(flag("mesh", "mesh",
                  "Put the engine on the mesh, so the plugins it starts reach the hub it is bound to over the tailnet "
                  "— from this machine or any other. A mesh key is asked for with the authorization; the engine is "
                  "not written if none is granted. A switch, unlike `hub create --mesh`: the key always comes from "
                  "the coordination server"));
  create.arg(flag("no_start", "no-start", "Write the files, but do not start the containers"));
  create.arg(flag("no_open", "no-open", "Do not open a browser for the authorization"));
  engine.sub(std::move(create));

  CommandDef attach("attach", "");
  attach.group("EngineAttachArgs");
  add_target_args(attach);
  // set_required is chained onto the option before arg() receives it. The modifiers throughout the
  // tree follow this order, since the definition belongs to the command once it has been handed
  // over.
  attach.arg(option("hub", "hub", "HUB", K::Text, "The hub whose network it joins: a name or a path").set_required());
  attach.set_about("Join a hub's network, so the engine and its plugins reach it from inside Docker");
  engine.sub(std::move(attach));

  CommandDef detach("detach", "");
  detach.group("EngineDetachArgs");
  add_target_args(detach);
  detach.set_about("Leave the hub's network; plugins run on the engine's own network again");
  engine.sub(std::move(detach));
  return engine;
}

// A group with a single subcommand, which keeps the spelling `coord create` in line with `hub
// create` and `engine create`.
CommandDef coord_group() {
  CommandDef coord("coord", "Create a coordination server");
  coord.requires_subcommand();
  CommandDef create("create", "");
  add_coord_create_args(create);
  create.set_about("Create a coordination server");
  coord.sub(std::move(create));
  return coord;
}

// Appends the commands for running and watching a deployment straight onto the root. Those that
// need nothing beyond a target go through with_target; the rest are spelled out because they add
// options or use the positional for a service.
void add_lifecycle_commands(CommandDef& top) {
  top.sub(with_target("up", "Start a deployment"));

  CommandDef wait("wait", "");
  wait.group("WaitArgs");
  add_target_args(wait);
  // Defaults are given as text, the way a user would type them, and must be readable as the
  // option's kind. Here \"600\" has to parse as an unsigned 64-bit number of seconds, which is ten
  // minutes.
  wait.arg(option("timeout", "timeout", "SECONDS", K::U64, "How long to wait, in seconds, before giving up")
               .with_default("600"));
  wait.set_about("Block until a hub answers on every endpoint a client opens");
  top.sub(std::move(wait));

  top.sub(with_target("stop", "Stop a deployment's containers, keeping them"));

  CommandDef restart("restart", "Restart a deployment's containers, or just one service's");
  // The positional is the service, so the target comes from in_deployment_arg and not from
  // add_target_args. The group therefore names its members explicitly, which the commands built on
  // add_target_args do not do.
  restart.group("RestartArgs", {"service", "in_deployment"});
  restart.arg(positional("service", "SERVICE", K::Text,
                         "The service to restart. Left out, every container in the deployment is restarted"));
  restart.arg(in_deployment_arg());
  top.sub(std::move(restart));

  CommandDef down("down", "");
  down.group("DownArgs");
  add_target_args(down);
  // Turns a command that otherwise keeps data into one that deletes it. The about text below
  // describes the case without this flag.
  down.arg(flag("volumes", "volumes",
                "Also remove the volumes — the database and everything stored in this deployment. The same data "
                "`purge` deletes"));
  down.arg(yes_arg());
  down.set_about("Stop and remove a deployment's containers and networks, keeping its data");
  top.sub(std::move(down));

  top.sub(with_target("pull", "Download newer images for a deployment, without restarting anything"));
  top.sub(with_target("status", "Show what a deployment is and what is running"));
  top.sub(with_target("ps", "List a deployment's containers"));

  CommandDef logs("logs", "");
  logs.group("LogsArgs");
  add_target_args(logs);
  logs.arg(option("service", "service", "SERVICE", K::Text, "Only this service"));
  // No with_default here, because the fallback depends on another flag: `logs` shows 200 lines,
  // `logs -f` shows 20, and `logs -f --tail 50` shows 50. A fixed default would hide whether the
  // user gave a number, so the choice is left to the code that reads the option.
  logs.arg(option("tail", "tail", "TAIL", K::U32,
                  "How many existing lines to show first. Defaults to 200, or 20 with --follow, where the point is "
                  "what happens next rather than what already happened"));
  logs.arg(flag("follow", "follow", "Stay attached and print new lines as they arrive. Ctrl-C stops it").with_short('f'));
  logs.set_about("Show a deployment's logs");
  top.sub(std::move(logs));

  top.sub(CommandDef("list", "List the deployments this machine knows about"));
}

// Adds the commands that alter a hub or open it, including the `compose` group. `freeze` and
// `unfreeze` share add_freeze_args, so an argument added there appears on both.
void add_change_commands(CommandDef& top) {
  CommandDef authorize("authorize", "");
  add_authorize_args(authorize);
  authorize.set_about("Authorize a hub again: change the addresses it advertises, or get a mesh key");
  top.sub(std::move(authorize));

  CommandDef update("update", "");
  update.group("UpdateArgs");
  add_target_args(update);
  // Asks for a report, while the other options of `update` shape which services move and how the
  // backup is handled. Combining it with `--major` or `--service` describes that narrower or wider
  // update. `rollback` has a flag of the same name with the same promise to change nothing.
  update.arg(flag("check", "check",
                  "Report what an update would do, and change nothing about the hub: the new releases are fetched "
                  "and asked for their version, the config keys they would be written differently and the "
                  "migrations they bring"));
  update.arg(option("service", "service", "SERVICE", K::Text,
                    "Only this service. By default every service with something newer is updated"));
  update.arg(flag("infra", "infra",
                  "Also move the infrastructure — database, cache, gateway, object storage. Left out, only the hub's "
                  "own services are updated. Where the infrastructure is pinned to a version, this also offers the "
                  "newer versions its registry publishes"));
  update.arg(flag("major", "major",
                  "Also move services to the newest major their repository publishes. Left out, a service stays on "
                  "the major it runs and a newer one is only told: a major is where a service stops reading what it "
                  "read. `--service` narrows it to one"));
  update.arg(flag("no_backup", "no-backup",
                  "Do not back the hub up first. Migrations run on start and are one-way, so this gives up the only "
                  "way back"));
  // A Path, since this is a folder and can't be a deployment name. The fallback is not a
  // with_default value because it lies beside the chosen deployment, which is not known while the
  // tree is being built.
  update.arg(option("backup_into", "backup-into", "FOLDER", K::Path,
                    "Where the backup taken first goes. Defaults to a `zimbrel-backups` folder beside the deployment"));
  update.arg(yes_arg());
  update.set_about("Update the services whose images have changed upstream");
  top.sub(std::move(update));

  CommandDef rollback("rollback", "");
  rollback.group("RollbackArgs");
  add_target_args(rollback);
  rollback.arg(flag("check", "check", "Show what would be put back, and change nothing"));
  rollback.arg(flag("with_data", "with-data",
                    "Put the data back as well, from the backup taken before the update being undone"));
  rollback.arg(yes_arg());
  rollback.set_about("Return a hub to the images it was running before its last update");
  top.sub(std::move(rollback));

  CommandDef freeze("freeze", "");
  add_freeze_args(freeze);
  freeze.set_about("Tell `update` to leave a hub, or some of its services, on the builds it runs");
  top.sub(std::move(freeze));

  CommandDef unfreeze("unfreeze", "");
  add_freeze_args(unfreeze);
  unfreeze.set_about("Let `update` move frozen services again");
  top.sub(std::move(unfreeze));

  CommandDef open("open", "");
  open.group("OpenArgs");
  add_target_args(open);
  open.arg(option("service", "service", "SERVICE", K::Text,
                  "Open one service's path through the gateway rather than the gateway root"));
  open.arg(flag("print", "print", "Print the address instead of opening it"));
  open.set_about("Open a hub in a browser");
  top.sub(std::move(open));

  // Only the service is required. Username and password stay optional so that a missing one can be
  // prompted for; marking the password required would force it onto the command line and into the
  // shell's history.
  CommandDef superuser("superuser", "Create an admin account in one running service");
  superuser.group("SuperuserArgs", {"service", "in_deployment", "username", "password", "email"});
  superuser.arg(positional("service", "SERVICE", K::Text,
                           "The service whose admin site the account is for. Each keeps its own database, so an "
                           "account made in one is not an account in another")
                    .set_required());
  superuser.arg(in_deployment_arg());
  superuser.arg(option("username", "username", "USERNAME", K::Text, "The account's name. Left out, it is asked for"));
  superuser.arg(option("password", "password", "PASSWORD", K::Text,
                       "Left out, it is asked for without echoing — which is the only way it does not end up in the "
                       "shell's history"));
  superuser.arg(option("email", "email", "EMAIL", K::Text, "The account's email address. Optional"));
  top.sub(std::move(superuser));

  CommandDef checkout("checkout", "List the branches of a dev hub's source checkouts, or switch to one");
  // One command with two behaviours, decided by whether BRANCH is present: `zimbrel checkout`
  // lists the branches and `zimbrel checkout main` switches to that one. Making the positional
  // required would remove the listing.
  checkout.group("CheckoutArgs", {"branch", "in_deployment", "service"});
  checkout.arg(positional("branch", "BRANCH", K::Text,
                          "The branch to switch to. Left out, the branches on offer are listed instead"));
  checkout.arg(in_deployment_arg());
  checkout.arg(option("service", "service", "SERVICE", K::Text,
                      "Only this service. By default every checkout in the deployment is switched, which is what a "
                      "dev hub following one branch across the services wants"));
  top.sub(std::move(checkout));

  CommandDef compose("compose", "Show, validate, edit or reset a hub's compose file");
  compose.requires_subcommand();
  CommandDef show("show", "");
  show.group("ShowArgs");
  add_target_args(show);
  // The two flags pick different sources for the same output, so at most one may be given; with
  // neither, the file on disk is printed. The conflict is declared on both sides, and the names
  // used are ids, so renaming either flag means updating the other one's list.
  show.arg(flag("generated", "generated", "What the generator would write from the profile, instead of the file on disk")
               .with_conflicts({"previous"}));
  // The alias makes `--backup` another way to write `--previous`.
  show.arg(flag("previous", "previous", "The version before the last edit or reset")
               .with_alias("backup")
               .with_conflicts({"generated"}));
  show.set_about("Print the compose file, what the generator would write, or the previous version");
  compose.sub(std::move(show));
  compose.sub(with_target("validate", "Ask the engine whether it accepts the file (`docker compose config`)"));
  // with_target sets a single summary, and the call after it replaces that with a short and long
  // pair. This gives `edit` the shared target arguments without repeating the helper call.
  CommandDef edit = with_target("edit", "");
  edit.set_about("Open the file in $EDITOR, then check what you saved",
                 "Open the file in $EDITOR, then check what you saved.\n\nThe previous version is kept as "
                 "docker-compose.yaml.bak.");
  compose.sub(std::move(edit));
  CommandDef reset("reset", "");
  add_confirm_args(reset);
  reset.set_about("Replace the file with the generated one, undoing every hand edit",
                  "Replace the file with the generated one, undoing every hand edit.\n\nThe previous version is kept. "
                  "Only the compose file: `hub regenerate` rewrites the gateway and service configs as well.");
  compose.sub(std::move(reset));
  CommandDef undo("undo", "");
  add_confirm_args(undo);
  undo.set_about("Put back the file as it was before the last edit or reset");
  // Keeps `compose restore-backup` working as another name for `compose undo`. Scripts may rely on
  // either spelling, so dropping the alias changes what the command line accepts.
  undo.alias("restore-backup");
  compose.sub(std::move(undo));
  top.sub(std::move(compose));
}

// Adds the commands that look into a hub's services, run their jobs, or back a hub up and restore
// it. Most take a service or folder as their positional and so name the deployment through `--in`.
void add_inspection_commands(CommandDef& top) {
  CommandDef config("config", "Show or change what was set for a hub's services beyond what is generated");
  config.requires_subcommand();
  CommandDef show("show", "Print what was set for a service, beyond what is generated");
  // `compose show` uses the same group name. A group name alone does not identify a command, so
  // the two are told apart only by the command that holds them.
  show.group("ShowArgs", {"service", "in_deployment"});
  show.arg(positional("service", "SERVICE", K::Text, "The service, as `zimbrel ps` names it").set_required());
  show.arg(in_deployment_arg());
  config.sub(std::move(show));
  CommandDef set("set", "Set a value in a service's config that every update keeps");
  // Assigned directly because the constructor has already set the short text; only the long one is
  // missing.
  set.long_about =
      "Set a value in a service's config that every update keeps.\n\nThe key is dotted (`datalayer.quotas.default`), "
      "the value YAML (`10`, `true`, `[admin, uploader]`). The service's release is asked whether it reads the "
      "result; if it does not, nothing is kept.";
  // The positionals are filled in the order they are added, so `config set pimsel
  // datalayer.quotas.default 10` gives service, key and value in turn. The value travels as plain
  // text and is not read as YAML here. A list such as `[admin, uploader]` contains a space and
  // must be quoted in the shell, or it arrives as two words with only one place to go.
  set.group("SetArgs", {"service", "key", "value", "in_deployment"});
  set.arg(positional("service", "SERVICE", K::Text, "").set_required());
  set.arg(positional("key", "KEY", K::Text, "").set_required());
  set.arg(positional("value", "VALUE", K::Text, "").set_required());
  set.arg(option("in_deployment", "in", "TARGET", K::Text, ""));
  config.sub(std::move(set));
  CommandDef unset("unset", "Take a value back out: the generated one applies again");
  unset.group("UnsetArgs", {"service", "key", "in_deployment"});
  unset.arg(positional("service", "SERVICE", K::Text, "").set_required());
  unset.arg(positional("key", "KEY", K::Text, "").set_required());
  unset.arg(option("in_deployment", "in", "TARGET", K::Text, ""));
  config.sub(std::move(unset));
  top.sub(std::move(config));

  CommandDef job("job", "List or run the jobs a service's image offers beside its start");
  job.requires_subcommand();
  CommandDef list("list", "List the jobs a service's image offers, and which of them prepares it");
  list.group("ListArgs", {"service", "in_deployment"});
  // Optional here but required by `job run`: a listing can cover all services, while running a job
  // needs exactly one.
  list.arg(positional("service", "SERVICE", K::Text,
                      "The service, as `zimbrel ps` names it. Left out: every service's jobs"));
  list.arg(in_deployment_arg());
  job.sub(std::move(list));
  CommandDef run("run", "Run one of a service's jobs, in a container of its own");
  run.long_about =
      "Run one of a service's jobs, in a container of its own.\n\nWhat follows `--` is passed on to the job: "
      "`zimbrel job run pimsel ensureadmin -- --username ada`.";
  run.group("RunArgs", {"service", "job", "extra", "in_deployment"});
  run.arg(positional("service", "SERVICE", K::Text, "The service, as `zimbrel ps` names it").set_required());
  run.arg(positional("job", "JOB", K::Text, "The job, as `zimbrel job list` names it").set_required());
  // Collects what follows `--`. In `job run pimsel ensureadmin -- --username ada`, service is
  // `pimsel`, job is `ensureadmin`, and extra holds `--username` and `ada`. set_last ties it to
  // the separator, so the job's own options are not mistaken for options of `run`; set_repeatable
  // lets it hold more than one word.
  run.arg(positional("extra", "EXTRA", K::Text, "Passed on to the job").set_repeatable().set_last());
  run.arg(in_deployment_arg());
  job.sub(std::move(run));
  top.sub(std::move(job));

  CommandDef inspect("inspect", "");
  add_inspect_args(inspect);
  inspect.set_about("Show what a service's image says of itself: a hub's service, or any image");
  top.sub(std::move(inspect));

  CommandDef check = with_target("check", "Check that every service answers on every address the hub advertises");
  // `zimbrel gateway` is accepted as another name for this command.
  check.alias("gateway");
  top.sub(std::move(check));

  CommandDef backup("backup", "Back up a hub's database and object storage into a folder");
  backup.group("BackupArgs", {"into", "in_deployment"});
  backup.arg(positional("into", "INTO", K::Path,
                        "The folder to back up into. A timestamped subfolder is created inside it")
                 .set_required());
  backup.arg(in_deployment_arg());
  top.sub(std::move(backup));

  CommandDef restore("restore", "Restore a backup into a hub, then check that its services still answer");
  restore.group("RestoreArgs", {"backup", "in_deployment", "raw", "skip_postgres", "skip_minio", "yes"});
  restore.arg(positional("backup", "BACKUP", K::Path, "The backup folder — the one holding `manifest.json`").set_required());
  // Passes its own help text to the shared helper, since for a restore the target is the hub that
  // gets written to. The argument keeps the id `in_deployment` that the group lists.
  restore.arg(in_deployment_arg(
      "The deployment to restore into: a path, or a name from `zimbrel list`. Defaults to here"));
  // Postgres data files are tied to the major version that wrote them, whereas an SQL dump can be
  // replayed into a newer one. That is why replaying the dump is the default and copying the files
  // has to be asked for.
  restore.arg(flag("raw", "raw",
                   "Copy the raw database files back instead of replaying the SQL dump. Only into the same Postgres "
                   "major"));
  restore.arg(flag("skip_postgres", "skip-postgres", "Leave the database alone"));
  restore.arg(flag("skip_minio", "skip-minio", "Leave the object storage alone"));
  restore.arg(yes_arg());
  top.sub(std::move(restore));
}

// Adds troubleshooting, the three removal commands, the `self` group and the hidden reporting
// loop. `purge` and `destroy` take yes_arg; `forget` does not, as it only drops the entry from the
// list and leaves the disk alone.
void add_maintenance_commands(CommandDef& top) {
  CommandDef doctor("doctor", "Check whether Docker is ready, and optionally fix it");
  doctor.group("DoctorArgs", {"fix", "yes"});
  doctor.arg(flag("fix", "fix", "Apply the recommended remedy rather than only describing it")
                 .with_long_help("Apply the recommended remedy rather than only describing it.\n\nOnly steps Zimbrel "
                                 "can carry out itself — a fixed installer, or starting an engine that is already "
                                 "installed. Anything needing sudo stays yours to paste."));
  doctor.arg(yes_arg());
  top.sub(std::move(doctor));

  CommandDef report("report", "Write a bug report for one service: its environment and log, secrets removed");
  report.group("ReportArgs", {"service", "in_deployment", "open"});
  report.arg(positional("service", "SERVICE", K::Text, "The service the report is about, by its compose name")
                 .set_required());
  report.arg(in_deployment_arg());
  report.arg(flag("open", "open", "Open the prefilled issue page in a browser"));
  top.sub(std::move(report));

  top.sub(with_target("forget", "Remove a deployment from `list`. Nothing on disk is touched"));

  CommandDef purge("purge", "");
  purge.group("PurgeArgs");
  add_target_args(purge);
  purge.arg(yes_arg());
  purge.set_about("Delete a deployment's data, keeping the deployment itself");
  top.sub(std::move(purge));

  CommandDef destroy("destroy", "");
  destroy.group("DestroyArgs");
  add_target_args(destroy);
  destroy.arg(yes_arg());
  destroy.arg(flag("local_only", "local-only",
                   "Delete what is on this machine without asking the coordination server to remove the hub. It "
                   "stays listed there. For a server that is gone, or that refuses"));
  destroy.set_about("Delete a deployment completely: its containers, its data, its folder, its entry");
  top.sub(std::move(destroy));

  CommandDef self("self", "Manage zimbrel itself: `self install` puts it on your PATH");
  self.requires_subcommand();
  CommandDef install("install", "Put zimbrel on your PATH, in every shell this machine is set up for");
  install.group("InstallArgs", {"dir"});
  // No fixed default is possible: the fallback is the folder of the running binary, which differs
  // between machines.
  install.arg(option("dir", "dir", "DIR", K::Path, "The folder to put on PATH. Defaults to the one this binary is in"));
  self.sub(std::move(install));
  top.sub(std::move(self));

  CommandDef report_loop("hub-report",
                         "Report this hub's health to its coordination server, forever. What the stack's `reporter` "
                         "container runs; not for people");
  // Hidden only affects what help shows; the command is still part of the tree and can be called
  // by name, which the `reporter` container depends on. Removing it as unused would break that
  // container.
  report_loop.hidden = true;
  // All four options have defaults, so the loop can start with no arguments. The defaults are
  // container paths and a host name from the stack's own network, so a run outside the stack would
  // need its own values.
  report_loop.group("HubReportArgs", {"seed", "state", "gateway", "tailscale_socket"});
  report_loop.arg(option("seed", "seed", "SEED", K::Path, "Holds `hub_credentials.json` and `hub_config.yaml`")
                      .with_default("/seed"));
  report_loop.arg(option("state", "state", "STATE", K::Path, "Where the rotating refresh token is kept")
                      .with_default("/state"));
  report_loop.arg(option("gateway", "gateway", "GATEWAY", K::Text, "The gateway, as the stack's own network names it")
                      .with_default("http://gateway"));
  report_loop.arg(option("tailscale_socket", "tailscale-socket", "TAILSCALE_SOCKET", K::Path,
                         "The tailscale sidecar's LocalAPI socket. Absent on a hub without a mesh")
                      .with_default("/var/run/tailscale/tailscaled.sock"));
  top.sub(std::move(report_loop));
}

// Sets up the root, then attaches the groups and commands. The banner is moved in as a callable,
// not as finished text, so its content is worked out when it is called.
CommandDef build_command_tree(std::function<std::string()> banner) {
  CommandDef top("zimbrel", "Create and manage Molvane deployments.");
  top.version = ZIMBREL_VERSION;
  top.before_help = std::move(banner);
  top.command_list = kTopCommandList;
  top.after_help = kTopClosingText;
  top.requires_subcommand();
  top.group("Cli", {"json"});
  // Global, so it may follow a subcommand, as in `zimbrel status --json | jq .`, and need not come
  // before it. The list of commands in the long help is kept by hand and has to change when a
  // command gains or loses a JSON answer.
  top.arg(flag("json", "json", "Emit the answer as JSON on stdout, with no narration mixed into it")
              .set_global()
              .with_long_help(
                  "Emit the answer as JSON on stdout, with no narration mixed into it.\n\nGlobal, but only the "
                  "reporting commands have a document to emit — `status`, `list`, `ps`, `wait`, `doctor`, `check`, "
                  "`update --check`, `rollback`, `hub services list`, `hub templates`, `job list`, `inspect` and "
                  "`hub create`, which says where the hub is and how to reach it."));
  // 35 is the number of direct children added below: 3 groups here, then 10 lifecycle, 9 change, 6
  // inspection and 7 maintenance commands, with `hub-report` counted. Reserving affects only
  // allocation, so a stale number costs a regrowth and not correctness.
  top.subcommands.reserve(35);
  top.sub(hub_group()).sub(engine_group()).sub(coord_group());
  add_lifecycle_commands(top);
  add_change_commands(top);
  add_inspection_commands(top);
  add_maintenance_commands(top);
  return top;
}

}  // namespace

// The lambda copies the function pointer, so it stays usable after this function returns. place()
// runs when the banner is asked for and not while the tree is built, so commands that never show
// it skip that work. The pointer is called without a check and must not be null.
CommandDef build_cli_command(StartPlace (*place)()) {
  return build_command_tree([place] { return build_banner(place()); });
}

}  // namespace zimbrel::cli
