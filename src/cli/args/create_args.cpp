/*
 * Declares the command-line arguments of the commands that create, change, inspect and authorize
 * deployments. Each function receives a CommandDef, appends its arguments or subcommands to it and
 * returns the same reference, so no state is shared between calls. An argument has an id, by which
 * groups, conflicts and requirements refer to it, and a separate spelling that the user types.
 * Nothing is carried out here: rules between arguments that are not attached as a parser, default,
 * conflict or requirement exist just as help text, and whoever reads the parsed values has to
 * apply them.
 */
#include "cli/args/create_args.hpp"

#include "cli/args/value_types.hpp"

namespace zimbrel::cli {

namespace {

// The long help of `--reach` in add_create_args. The three accepted words are also listed in that
// option's short help and again in add_authorize_args, so a change to them has to be made in all
// of these and in what reach_value accepts.
constexpr std::string_view kReachLong =
    "How far the hub should reach: local-only · this-network · public.\n\n"
    "Ignored when `--host` is given, which says exactly what to advertise.\n\n"
    "Defaults to `this-network` — and to `local-only` with `--server local`, where the hub is something a script on "
    "this machine built for itself unless told otherwise.";

// The opening sentences repeat the short help of `--image` in add_create_args, so the two have to
// be edited together. The part about ZIMBREL_IMAGES stands in this text alone.
constexpr std::string_view kImagesLong =
    "Run one service on another image than the one a new hub gets: `tarrow=yormund/tarrow:1.2.3`. Repeatable. The "
    "name is the compose service — a service, or `ostel`, `db`, `redis`, `rustfs`, `gateway`.\n\n"
    "`ZIMBREL_IMAGES` takes the same, comma-separated, as a default for every hub created while it is set: an entry "
    "for a service a hub does not run is skipped there, where here it is an error.";

// Spells out the forms that the value name SERVICE[=URL|FOLDER][@BRANCH] packs together: a bare
// service, a service with a branch, another repository, and a local folder.
constexpr std::string_view kFromSourceLong =
    "Run one service from its source instead of the code in its image. Repeatable.\n\n"
    "`pimsel`, or `pimsel@my-branch`: a checkout of the repository the service's image says it was built from — at "
    "the commit it names, unless a branch is asked for. `pimsel=https://github.com/you/pimsel[@branch]`: a checkout "
    "of another repository. `pimsel=/path/to/a/folder`: a folder on this machine, used where it is — nothing is "
    "cloned, and nothing in it is touched. A checkout needs git; a folder does not. `--dev` is the first form for "
    "every service.";

}  // namespace

// The arguments of creating a hub. The ids are what the rest of the program looks values up by, so
// renaming one means following it through the group list, the conflicts and the readers of the
// parsed values.
CommandDef& add_create_args(CommandDef& cmd) {
  // The group lists ids, not spellings: `hosts` is typed as `--host` and `service_images` as
  // `--service-image`. It holds the same ids as the declarations below, in the same order, so an
  // argument added or removed there has to be added or removed here too.
  cmd.group("CreateArgs",
            {"dir",        "name",           "server",     "identifier",   "description", "tarrow",
             "template",   "services",       "http_port",  "https_port",   "ssl",         "domain",
             "admin",      "admin_password", "hosts",      "reach",        "mesh",        "mesh_only",
             "mesh_key",   "mesh_coord_url", "dev",        "dev_branch",   "from_source", "debug",
             "ollama",     "repositories",   "storage",    "images",       "service_images", "org",
             "user",       "user_password",  "redeem_token", "redeem_tokens", "dry_run",   "no_start",
             "no_open",    "yes",            "wizard"});
  using K = ArgKind;
  cmd.arg(positional("dir", "DIR", K::Text, "Where the deployment lives. Defaults to the current directory"));
  cmd.arg(option("name", "name", "NAME", K::Text, "How this deployment is labelled. Defaults to the folder's name"));
  // No default is set, so a command line without `--server` can still be told from one that names
  // a server.
  cmd.arg(option("server", "server", "SERVER", K::Text,
                 "The coordination server this hub answers to. `local` runs one in this stack: a self-contained hub, "
                 "which nobody has to accept and which needs no network — see `--org`, `--user` and "
                 "`--redeem-tokens` for what it starts out with"));
  cmd.arg(option("identifier", "identifier", "IDENTIFIER", K::Text,
                 "The hub's name inside the organization that accepts it"));
  cmd.arg(option("description", "description", "DESCRIPTION", K::Text,
                 "A line about the hub, sent to the coordination server with the request"));
  cmd.arg(option("tarrow", "tarrow", "TARROW", K::Text,
                 "`local` runs Tarrow here; a host points at a remote provenance authority")
              .with_default("local"));
  // Deliberately without a default: the help promises the wizard on a terminal when the template
  // is left out, and a filled-in value would hide that it was. The fallback to `default` therefore
  // belongs to the reader of the value.
  cmd.arg(option("template", "template", "TEMPLATE", K::Text,
                 "The kind of hub, which decides the services it starts with. `zimbrel hub templates` lists them. "
                 "Left out, a terminal gets the wizard instead; with nobody to ask, `default`")
              .with_parser(template_value));
  // The delimiter and the repetition add up: `--services pimsel,wendle` gives two values, and so
  // does passing `--services` twice with one name each.
  cmd.arg(option("services", "services", "SERVICES", K::Text, "Comma-separated. Overrides the template's services")
              .set_repeatable()
              .with_delimiter(','));
  // Defaults are written as text whatever the kind of the argument, so this one has to be a string
  // that reads as a 16-bit number. The kind limits a port to 65535 at most.
  cmd.arg(option("http_port", "http-port", "HTTP_PORT", K::U16, "The port the gateway answers plain HTTP on")
              .with_default("2754"));
  cmd.arg(option("https_port", "https-port", "HTTPS_PORT", K::U16,
                 "The port the gateway answers HTTPS on, with `--ssl`")
              .with_default("2755"));
  cmd.arg(flag("ssl", "ssl", "Turn HTTPS on at the gateway"));
  cmd.arg(option("domain", "domain", "DOMAIN", K::Text, "The domain name the hub is reached by. Left out, `localhost`"));
  cmd.arg(option("admin", "admin", "ADMIN", K::Text, "The admin account's name").with_default("admin"));
  cmd.arg(option("admin_password", "admin-password", "ADMIN_PASSWORD", K::Text, "Left out, a strong one is generated"));
  // Takes precedence over `--reach` according to the help, but no conflict is declared, so both
  // can be given together and the precedence has to be applied later.
  cmd.arg(option("hosts", "host", "HOST", K::Text, "An address to advertise. Repeatable. Overrides --reach")
              .set_repeatable());
  // The default depends on another argument, `this-network` normally and `local-only` with
  // `--server local`, so it cannot be a fixed with_default and is described in the long help.
  cmd.arg(option("reach", "reach", "REACH", K::Text, "How far the hub should reach: local-only · this-network · public")
              .with_long_help(kReachLong)
              .with_parser(reach_value));
  // The default is explicit here, unlike that of `--reach`, because it is the same word whatever
  // else is given.
  cmd.arg(option("mesh", "mesh", "MESH", K::Text,
                 "none · coordination · manual. By default the hub asks the coordination server for a key to join the "
                 "organization's mesh")
              .with_default("coordination")
              .with_parser(mesh_mode_value));
  cmd.arg(flag("mesh_only", "mesh-only",
               "Reach the hub over the mesh only: no port is opened on this machine and no address on its networks is "
               "advertised — just the tailnet node, and the gateway's name on the docker network for plugin apps. "
               "Every client has to be on the mesh"));
  // Here the value is the key itself, free text with no parser. In add_authorize_args the same id
  // and spelling take one of three words instead, so code that reads `mesh_key` must know which
  // command it serves.
  cmd.arg(option("mesh_key", "mesh-key", "MESH_KEY", K::Text,
                 "A pre-authorized key, for `--mesh manual`. Prefer ZIMBREL_MESH_KEY"));
  cmd.arg(option("mesh_coord_url", "mesh-coord-url", "MESH_COORD_URL", K::Text,
                 "The mesh's control server, for `--mesh manual`. Left out, Tailscale's own"));
  cmd.arg(flag("dev", "dev",
               "A dev hub: check every service's source out into `mounts/` and mount it into the containers, so they "
               "run the code on this machine. Needs git"));
  cmd.arg(option("dev_branch", "dev-branch", "DEV_BRANCH", K::Text,
                 "The branch to check out, with `--dev`. Left out, each repository's default branch"));
  // The value is kept as plain text with no parser attached, so telling a branch, an address and a
  // folder apart is left to the code that uses it.
  cmd.arg(option("from_source", "from-source", "SERVICE[=URL|FOLDER][@BRANCH]", K::Text,
                 "Run one service from its source instead of the code in its image. Repeatable")
              .set_repeatable()
              .with_long_help(kFromSourceLong));
  cmd.arg(option("debug", "debug", "SERVICE", K::Text,
                 "Turn Django's debug mode on for one service. Repeatable. Debug shows internals to anyone who can "
                 "reach the service")
              .set_repeatable());
  // The value name shows the literal word beside the placeholder. With no default and no parser, a
  // missing value stays missing and anything but `local` passes as an address.
  cmd.arg(option("ollama", "ollama", "local|URL", K::Text,
                 "Where Zephran's language models come from: `local` runs an Ollama in this stack; anything else is "
                 "the address of one that already exists"));
  cmd.arg(option("repositories", "repository", "OWNER/REPO:BRANCH", K::Text,
                 "A repository Cobbard offers apps from, e.g. `yormund/velm:main`. Repeatable; replaces the ones "
                 "Cobbard starts with")
              .set_repeatable());
  cmd.arg(option("storage", "storage", "STORAGE", K::Text,
                 "Where the database and object storage keep their data. `volumes` (the default) uses Docker's own "
                 "named volumes, which is by far the fastest on Docker Desktop; `folder` bind-mounts `./db_data` and "
                 "`./rustfs_data` inside the deployment folder so the data is a directory you can see — at a real "
                 "cost in I/O on macOS and Windows")
              .with_default("volumes")
              .with_parser(storage_kind_value));
  // Each value is a pair such as `tarrow=yormund/tarrow:1.2.3`. The `--image` of add_change_args
  // has the same id but takes a bare image without a service name, so the two cannot share one
  // reading of the value.
  cmd.arg(option("images", "image", "SERVICE=IMAGE", K::Text,
                 "Run one service on another image than the one a new hub gets: `tarrow=yormund/tarrow:1.2.3`. "
                 "Repeatable. The name is the compose service — a service, or `ostel`, `db`, `redis`, `rustfs`, "
                 "`gateway`")
              .set_repeatable()
              .with_long_help(kImagesLong));
  // The images themselves decide which services the hub has, so the other two ways of choosing
  // them, `--services` and `--template`, are refused alongside. `--image` is not in that list and
  // may be combined with this.
  cmd.arg(option("service_images", "service-image", "IMAGE", K::Text,
                 "A hub of exactly the services these images are: `--service-image yormund/pimsel:7`. Repeatable. "
                 "Each image is asked which service it is, so nothing but the image has to be named — which is how "
                 "a client library says what it needs hosted. Tarrow runs here only when one of the images is "
                 "Tarrow's")
              .set_repeatable()
              .with_conflicts({"services", "template"}));
  // The default is filled in without `--server local` as well, so finding a value here does not
  // show that the user asked for a local coordination server.
  cmd.arg(option("org", "org", "ORG", K::Text,
                 "With `--server local`: the organization the hub's coordination server starts with")
              .with_default("demo"));
  cmd.arg(option("user", "user", "USER", K::Text,
                 "With `--server local`: the account in that organization that apps act as")
              .with_default("demo"));
  cmd.arg(option("user_password", "user-password", "USER_PASSWORD", K::Text, "Left out, a strong one is generated"));
  // Close in name to the next option but different in kind: this takes a token's text,
  // `--redeem-tokens` takes a number.
  cmd.arg(option("redeem_token", "redeem-token", "TOKEN", K::Text,
                 "With `--server local`: a redeem token to provision as given. Repeatable. An app trades one for a "
                 "client without anybody accepting it — one token per app")
              .set_repeatable());
  // The count comes on top of the tokens given by hand. Two `--redeem-token` values with the
  // default of 1 make three tokens; to have just the given ones, the count has to be 0.
  cmd.arg(option("redeem_tokens", "redeem-tokens", "N", K::Usize,
                 "With `--server local`: how many redeem tokens to mint, besides any given. They are written to "
                 "`secrets/access.json` with everything else an app needs to connect")
              .with_default("1"));
  cmd.arg(flag("dry_run", "dry-run",
               "Print what would be written and stop. Nothing is created, no image is fetched or asked anything, and "
               "the coordination server is never contacted — so an unattended invocation can be rehearsed safely. "
               "Creating for real asks every image what it is first, so it needs them, even with `--no-start`"));
  cmd.arg(flag("no_start", "no-start", "Write the files, but do not start the containers"));
  cmd.arg(flag("no_open", "no-open", "Do not open a browser for the authorization"));
  // Written out rather than made with yes_arg, as the promise is wider than one confirmation: no
  // question is asked at all, and a missing answer is an error.
  cmd.arg(flag("yes", "yes", "Never prompt: take every answer from flags and defaults. A missing answer with no default "
                             "is an error")
              .with_short('y'));
  // Asking every question and asking none contradict each other, so `--yes` is refused here.
  // `--template` and `--services` are not, because flags given with the wizard pre-fill its
  // answers.
  cmd.arg(flag("wizard", "wizard",
               "Walk through the desktop wizard's questions — services, storage, mesh, ports and addresses — instead "
               "of taking them from flags. Flags given anyway pre-fill the answers. What happens anyway when neither "
               "`--template` nor `--services` says what the hub is")
              .with_conflicts({"yes"}));
  return cmd;
}

// The arguments of creating a coordination server. Several ids match those of add_create_args, but
// they are declared separately with their own help and defaults, so a change to one command does
// not reach the other.
CommandDef& add_coord_create_args(CommandDef& cmd) {
  // As in add_create_args, this list mirrors the ids declared below and has to be kept in step
  // with them.
  cmd.group("CoordCreateArgs", {"dir", "name", "domain", "http_port", "https_port", "ssl", "admin", "admin_password",
                                "admin_email", "no_start", "dry_run"});
  using K = ArgKind;
  cmd.arg(positional("dir", "DIR", K::Text, "Where the coordination server lives. Defaults to the current directory"));
  cmd.arg(option("name", "name", "NAME", K::Text, "How this deployment is labelled. Defaults to the folder's name"));
  cmd.arg(option("domain", "domain", "DOMAIN", K::Text, "The address clients will reach it at")
              .with_long_help("The address clients will reach it at.\n\nThis is what hubs and engines pass to "
                              "`--server`, so it has to be reachable from wherever they run — not just from this "
                              "machine."));
  // The defaults 8080 and 8443 differ from a hub's 2754 and 2755, so a hub and a coordination
  // server created with defaults on one machine do not ask for the same ports.
  cmd.arg(option("http_port", "http-port", "HTTP_PORT", K::U16, "The port it answers plain HTTP on").with_default("8080"));
  cmd.arg(option("https_port", "https-port", "HTTPS_PORT", K::U16, "The port it answers HTTPS on, with `--ssl`")
              .with_default("8443"));
  cmd.arg(flag("ssl", "ssl", "Turn HTTPS on"));
  cmd.arg(option("admin", "admin", "ADMIN", K::Text, "The first account, which everything else is administered through")
              .with_default("admin"));
  cmd.arg(option("admin_password", "admin-password", "ADMIN_PASSWORD", K::Text, "Left out, a strong one is generated"));
  cmd.arg(option("admin_email", "admin-email", "ADMIN_EMAIL", K::Text, "The first account's email address. Optional"));
  cmd.arg(flag("no_start", "no-start", "Write the files, but do not start the containers"));
  cmd.arg(flag("dry_run", "dry-run", "Print what would be written and stop. Nothing is created"));
  return cmd;
}

// Shared by the `add` and `remove` subcommands below, so an argument put here appears in both, and
// its help has to say so when it is meant for one of them.
CommandDef& add_change_args(CommandDef& cmd) {
  using K = ArgKind;
  // The requirement names the id `images`, not the flag: `add --image example:1` is complete
  // without a service name, while a command with neither is turned down.
  cmd.arg(positional("services", "SERVICES", K::Text, "The services, by id: `zimbrel hub services list` shows them")
              .set_repeatable()
              .with_parser(service_value)
              .required_unless_present("images"));
  cmd.arg(option("images", "image", "IMAGE", K::Text,
                 "With `add`: a service to add by the image it is, e.g. `--image example:1`. Repeatable. The image is "
                 "asked which service it is, so it can be one this zimbrel has never heard of")
              .set_repeatable());
  // The id differs from the spelling `--in`. Left out, no value is filled in, and the current
  // folder is the meaning the help gives to that.
  cmd.arg(option("in_hub", "in", "TARGET", K::Text, "The hub: a path, or a name from `zimbrel list`. Defaults to here"));
  cmd.arg(flag("no_apply", "no-apply",
               "Write the files, but leave the running stack alone — `zimbrel hub services apply` brings it to them "
               "later"));
  cmd.arg(flag("no_open", "no-open", "Do not open a browser for the authorization"));
  cmd.arg(yes_arg("Answer yes to the confirmation. It is never asked when this is not a terminal"));
  return cmd;
}

// Builds the four subcommands as local definitions and then hands them to the parent. Each starts
// with an empty description, gets its arguments from a shared helper, and has its own description
// set last.
CommandDef& add_hub_services_subcommands(CommandDef& cmd) {
  CommandDef list("list", "");
  add_target_args(list);
  list.set_about("List what the hub runs, what it could, and which removed services still keep their data");
  CommandDef add("add", "");
  add_change_args(add);
  // Two texts are passed where the help has more to say: the first is the short line, the second
  // the full help, which repeats that line before its details. `list` makes do with one.
  add.set_about("Add services: re-authorize with them, write their files, and start them",
                "Add services: re-authorize with them, write their files, and start them.\n\nBy name for the services "
                "this zimbrel knows, or by image for any service at all (`--image`): the image is asked which "
                "service it is.");
  CommandDef remove("remove", "");
  add_change_args(remove);
  remove.set_about("Take services out, keeping their data",
                   "Take services out, keeping their data.\n\nTheir databases and buckets are kept, so adding one back "
                   "later finds its data again.");
  CommandDef apply("apply", "");
  add_target_args(apply);
  apply.set_about("Bring the running stack to the services the profile names",
                  "Bring the running stack to the services the profile names.\n\nCreates missing databases, starts new "
                  "containers, removes the ones taken out, and restarts the gateway and every service so they read "
                  "their rewritten configs. What `--no-apply` leaves for later.");
  // The definitions are moved into the parent, so the locals must not be used after this line;
  // anything still to be set on them has to come before it.
  cmd.sub(std::move(list)).sub(std::move(add)).sub(std::move(remove)).sub(std::move(apply));
  return cmd;
}

CommandDef& add_inspect_args(CommandDef& cmd) {
  cmd.group("InspectArgs", {"service", "image", "in_deployment"});
  cmd.arg(positional("service", "SERVICE", ArgKind::Text,
                     "A service of the hub, as `zimbrel ps` names it — or, with `--image`, left out"));
  // `--image` excludes both a service name here and the deployment option below, since an image
  // can be asked without any hub. None of the three is marked as required in this function.
  cmd.arg(option("image", "image", "IMAGE", ArgKind::Text,
                 "Ask this image instead of a hub's service: `--image yormund/pimsel:7`. Needs no hub")
              .with_conflicts({"service"}));
  // The shared argument is extended on the spot, so the conflict with `image` applies to this
  // command's copy.
  cmd.arg(in_deployment_arg().with_conflicts({"image"}));
  return cmd;
}

// The arguments of authorizing an existing hub again. Left-out values mostly mean keeping what the
// hub has now, which is why the options for name and addresses carry no default.
CommandDef& add_authorize_args(CommandDef& cmd) {
  cmd.group("AuthorizeArgs");
  add_target_args(cmd);
  using K = ArgKind;
  cmd.arg(option("identifier", "identifier", "IDENTIFIER", K::Text,
                 "The hub's name inside the organization. Defaults to what it is authorized as now"));
  cmd.arg(option("description", "description", "DESCRIPTION", K::Text,
                 "A line about the hub, sent to the coordination server with the request"));
  cmd.arg(option("hosts", "host", "HOST", K::Text, "An address to advertise. Repeatable")
              .set_repeatable()
              .with_long_help("An address to advertise. Repeatable.\n\nReplaces what the hub advertises now, and "
                              "overrides --reach. Ignored for a mesh-only hub."));
  // Uses the same parser as creation, so the same words are accepted, but has a long help of its
  // own: leaving it out here means that the present addresses are advertised again, not that
  // `this-network` is assumed.
  cmd.arg(option("reach", "reach", "REACH", K::Text,
                 "Rescan this machine and advertise what matches: local-only · this-network · public")
              .with_parser(reach_value)
              .with_long_help("Rescan this machine and advertise what matches: local-only · this-network · public.\n\n"
                              "Without this and without --host, the hub re-advertises what it already claims. The "
                              "mesh address needs neither: it is declared on its own, and the coordination server "
                              "fills it in once the hub has joined."));
  // A mode and not a key, unlike in add_create_args: the parser takes auto, fresh or never, and
  // auto is filled in when the option is absent.
  cmd.arg(option("mesh_key", "mesh-key", "MESH_KEY", K::Text, "Whether to ask for a mesh key: auto · fresh · never")
              .with_default("auto")
              .with_parser(mesh_key_mode_value)
              .with_long_help("Whether to ask for a mesh key: auto · fresh · never.\n\nauto asks when the hub is not "
                              "on a mesh yet, or its key was issued for a login. fresh always asks — for a hub whose "
                              "key expired before it joined, or whose node the coordination server removed."));
  // Hidden from the help but still accepted. It sets its own id and leaves `mesh_key` at its
  // default, so the code that reads the arguments has to look at both to see that a fresh key is
  // wanted.
  cmd.arg(flag("request_auth_key", "request-auth-key",
               "Shorthand for `--mesh-key fresh`. Kept for scripts that already pass it; the help shows the one "
               "spelling")
              .set_hidden());
  cmd.arg(flag("no_open", "no-open", "Do not open a browser for the authorization"));
  cmd.arg(yes_arg("Answer yes to the confirmation. It is never asked when this is not a terminal"));
  return cmd;
}

}  // namespace zimbrel::cli
