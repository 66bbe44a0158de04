/*
 * Reads whole argument vectors into typed command values and pins both outcomes: the fields that
 * get filled and the words of a refusal. read_command_line yields either a Cli, whose nested
 * variants name the command, or a ParseExit with text, exit code and stream. The helpers here
 * unwrap one or the other, and the tables run many vectors through them. The last test skips the
 * command line and hands matches built by hand to the readers, to reach errors that come from a
 * reader and not from the parser.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/command.hpp"
#include "cli/command_line.hpp"
#include "cli/help.hpp"
#include "parse_support.hpp"

namespace zimbrel::cli {
namespace {

// An unexpected refusal is recorded as a failure together with its text, and a List command is
// returned so that the caller still has a value to read. The checks on it then fail through `as`
// instead of ending the run.
Cli read_ok(const std::vector<std::string>& args) {
  auto read = read_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&read)) {
    ADD_FAILURE() << ::testing::PrintToString(args) << " refused: " << strip_escapes(exit->text);
    return Cli{cmd::List{}, false};
  }
  // The result sits inside a local variant, so returning it without the move would copy it.
  return std::move(std::get<Cli>(read));
}

// The first line of a refusal, without the "error: " in front.
std::string refusal(const std::vector<std::string>& args) {
  // Wrong expectations stay readable: an accepted vector comes back as `(accepted)`, and text
  // without the usual prefix comes back whole, so the comparison prints what really happened. The
  // exit code and the stream are checked here for every refusal, which spares the table from
  // repeating them.
  auto read = read_command_line(args);
  auto* exit = std::get_if<ParseExit>(&read);
  if (!exit) return "(accepted)";
  EXPECT_EQ(exit->code, 2);
  EXPECT_FALSE(exit->to_stdout);
  auto text = strip_escapes(exit->text);
  if (!text.starts_with("error: ")) return text;
  auto end = text.find("\n\nUsage:");
  // The prefix is seven characters long, so the text starts at 7 and its length is `end - 7`: a
  // usage block found at 40 leaves 33 characters. The cut is at the blank line before the usage
  // and not at the first line break, so the missing-argument messages keep their second line. With
  // no usage block the rest is taken whole.
  return text.substr(7, end == std::string::npos ? std::string::npos : end - 7);
}

// Gets alternative T out of a command variant. A mismatch is a non-fatal failure, so the caller
// goes on with a default-built T, which means T must be default-constructible.
template <class T, class V>
const T& as(const V& v) {
  EXPECT_TRUE(std::holds_alternative<T>(v));
  // Static because a reference to it is returned and has to outlive the call.
  static const T fallback{};
  const T* p = std::get_if<T>(&v);
  return p ? *p : fallback;
}

// Steps through the Hub and HubCreate layers to the arguments. The reference points into `cli`, so
// the Cli has to be kept alive while it is used; absent arguments give an empty static record
// instead.
const CreateArgs& create_args(const Cli& cli) {
  const auto& created = as<cmd::HubCreate>(as<cmd::Hub>(cli.command).command);
  static const CreateArgs empty{};
  return created.args ? *created.args : empty;
}

TEST(CommandValue, RefusalsOfValueParsersConflictsRangesAndRequirements) {
  // Refusals of a service name end with this whole list, so a change to the catalogue changes
  // these messages as well.
  const std::string catalogue =
      "tarrow, pimsel, wendle, cobbard, gryne, voskel, zephran, lumbry, coffrel, postrel, pagerly, wayfell";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Value refusals quote the raw text, so `manual ` keeps its space, and then carry the value
  // parser's own message. A conflict is worded by option and not by typing order: --service-image
  // is named first both before --template and after --services. The numbers sit one past their
  // limits, 65536 for ports and 4294967296 for --tail. `-1` is read as the value of
  // --redeem-tokens and fails on its digits, not as an unknown option. An empty text is a bad
  // integer there, but counts as no value at all for `<BACKUP>`.
  const std::vector<Case> cases = {
      {{"hub", "create", "--reach", "Public"},
       "invalid value 'Public' for '--reach <REACH>': unknown reach `Public` — expected local-only, this-network or "
       "public"},
      {{"authorize", "--reach", "everywhere"},
       "invalid value 'everywhere' for '--reach <REACH>': unknown reach `everywhere` — expected local-only, "
       "this-network or public"},
      {{"hub", "create", "--mesh", "manual "},
       "invalid value 'manual ' for '--mesh <MESH>': unknown mesh mode `manual ` — expected none, coordination or "
       "manual"},
      {{"authorize", "--mesh-key", "sometimes"},
       "invalid value 'sometimes' for '--mesh-key <MESH_KEY>': `sometimes` is not one of auto, fresh, never"},
      {{"hub", "create", "--storage", "Folder"},
       "invalid value 'Folder' for '--storage <STORAGE>': unknown storage `Folder` — expected volumes or folder"},
      {{"hub", "create", "--template", "Personal"},
       "invalid value 'Personal' for '--template <TEMPLATE>': unknown template `Personal` — known ones are default, "
       "personal"},
      {{"hub", "services", "add", "pimsel", "db"},
       "invalid value 'db' for '[SERVICES]...': unknown service `db`: `db` cannot be a service's name: a hub already "
       "runs something under it, beside its services. The ones this zimbrel knows by name are " + catalogue},
      {{"hub", "services", "remove", "2fa"},
       "invalid value '2fa' for '[SERVICES]...': unknown service `2fa`: `2fa` cannot be a service's name: a name is "
       "lower-case letters, digits and `_`, and starts with a letter. The ones this zimbrel knows by name are " +
           catalogue},
      {{"hub", "create", "--service-image", "yormund/pimsel:7", "--template", "default"},
       "the argument '--service-image <IMAGE>' cannot be used with '--template <TEMPLATE>'"},
      {{"hub", "create", "--services", "pimsel", "--service-image", "yormund/pimsel:7"},
       "the argument '--service-image <IMAGE>' cannot be used with '--services <SERVICES>'"},
      {{"hub", "create", "--wizard", "-y"}, "the argument '--wizard' cannot be used with '--yes'"},
      {{"inspect", "pimsel", "--image", "yormund/pimsel:7"},
       "the argument '--image <IMAGE>' cannot be used with '[SERVICE]'"},
      {{"inspect", "--image", "yormund/pimsel:7", "--in", "myhub"},
       "the argument '--in <TARGET>' cannot be used with '--image <IMAGE>'"},
      {{"hub", "services", "apply", "myhub", "--in", "other"},
       "the argument '--in <TARGET>' cannot be used with '[TARGET]'"},
      {{"hub", "create", "--http-port", "65536"},
       "invalid value '65536' for '--http-port <HTTP_PORT>': 65536 is not in 0..=65535"},
      {{"hub", "create", "--https-port", "eighty"},
       "invalid value 'eighty' for '--https-port <HTTPS_PORT>': invalid digit found in string"},
      {{"coord", "create", "--http-port", "65536"},
       "invalid value '65536' for '--http-port <HTTP_PORT>': 65536 is not in 0..=65535"},
      {{"hub", "create", "--redeem-tokens", "-1"},
       "invalid value '-1' for '--redeem-tokens <N>': invalid digit found in string"},
      {{"hub", "create", "--redeem-tokens", ""},
       "invalid value '' for '--redeem-tokens <N>': cannot parse integer from empty string"},
      {{"logs", "--tail", "4294967296"}, "invalid value '4294967296' for '--tail <TAIL>': 4294967296 is not in 0..=4294967295"},
      {{"hub", "create", "--name", "a", "--name", "b"}, "the argument '--name <NAME>' cannot be used multiple times"},
      {{"coord", "create", "a", "b"}, "unexpected argument 'b' found"},
      {{"superuser", "--username", "admin"}, "the following required arguments were not provided:\n  <SERVICE>"},
      {{"restore", "-y"}, "the following required arguments were not provided:\n  <BACKUP>"},
      {{"restore", ""}, "a value is required for '<BACKUP>' but none was supplied"},
      {{"backup", "--in", "MyHub"}, "the following required arguments were not provided:\n  <INTO>"},
      {{"hub", "services", "add"}, "the following required arguments were not provided:\n  <SERVICES>..."},
      {{"hub", "services", "add", "--in", "x", "--in", "y", "pimsel"},
       "the argument '--in <TARGET>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(refusal(c.args), c.message);
  }
}

TEST(CommandValue, HubCreateWithNothingGivenHasEveryDefault) {
  auto cli = read_ok({"hub", "create"});
  // `cli` is a named variable because `a` refers into it; calling read_ok inside this expression
  // would leave the reference dangling.
  const auto& a = create_args(cli);
  EXPECT_FALSE(a.dir || a.name || a.server || a.identifier || a.description || a.template_id || a.domain ||
               a.admin_password || a.reach || a.mesh_key || a.mesh_coord_url || a.dev_branch || a.ollama ||
               a.user_password);
  // Services that were not given are distinct from an empty list, so this one is tested for a
  // value, while the lists below are merely empty.
  EXPECT_FALSE(a.services.has_value());
  EXPECT_TRUE(a.hosts.empty() && a.from_source.empty() && a.debug.empty() && a.repositories.empty() &&
              a.images.empty() && a.service_images.empty() && a.redeem_token.empty());
  EXPECT_EQ(a.tarrow, "local");
  EXPECT_EQ(a.http_port, 2754);
  EXPECT_EQ(a.https_port, 2755);
  EXPECT_EQ(a.admin, "admin");
  EXPECT_EQ(a.mesh, MeshMode::Coordination);
  EXPECT_EQ(a.storage, StorageKind::Volumes);
  EXPECT_EQ(a.org, "demo");
  EXPECT_EQ(a.user, "demo");
  // This is a count and defaults to one; the similarly named redeem_token above is a list and
  // starts empty.
  EXPECT_EQ(a.redeem_tokens, 1u);
  EXPECT_FALSE(a.ssl || a.mesh_only || a.dev || a.dry_run || a.no_start || a.no_open || a.yes || a.wizard);
  EXPECT_FALSE(cli.json);
}

TEST(CommandValue, ArgumentVectorsFillTheirRecords) {
  // Each row carries its own check, since the vectors end in different command types with
  // different fields. The checks take the Cli by reference and start by narrowing it to the
  // expected command.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Cli&)> check;
  };
  const std::vector<Case> cases = {
      {{"hub", "create", "./lab", "--services", "pimsel,wendle", "--services", "cobbard", "--host", "a,b", "--host",
        "c", "--reach", "public", "--storage", "deployment-folder", "--http-port", "0", "--redeem-tokens", "+3",
        "--template", " personal ", "--json"},
       [](const Cli& cli) {
         const auto& a = create_args(cli);
         EXPECT_EQ(a.dir, "./lab");
         // --services is split at commas and repeats append to it, so `pimsel,wendle` followed by
         // `cobbard` gives three names in the order typed.
         EXPECT_EQ(a.services, (std::vector<std::string>{"pimsel", "wendle", "cobbard"}));
         // --host repeats too but is not split: `a,b` stays one entry, which makes two hosts and
         // not three.
         EXPECT_EQ(a.hosts, (std::vector<std::string>{"a,b", "c"}));
         EXPECT_EQ(a.reach, Reach::Public);
         EXPECT_EQ(a.storage, StorageKind::DeploymentFolder);
         // Zero is a valid port value and must not be taken for a missing one, which would bring
         // back 2754.
         EXPECT_EQ(a.http_port, 0);
         EXPECT_EQ(a.https_port, 2755);
         // The integer reader accepts a leading plus sign, so `+3` is 3.
         EXPECT_EQ(a.redeem_tokens, 3u);
         // The spaces typed around the name are gone, so the record holds the value parser's
         // result and not the raw text.
         EXPECT_EQ(a.template_id, "personal");
         EXPECT_TRUE(cli.json);
       }},
      {{"hub", "create", "--service-image", "yormund/pimsel:7", "--service-image", "yormund/wendle:2", "--wizard",
        "--https-port", "65535"},
       [](const Cli& cli) {
         const auto& a = create_args(cli);
         EXPECT_EQ(a.service_images, (std::vector<std::string>{"yormund/pimsel:7", "yormund/wendle:2"}));
         EXPECT_TRUE(a.wizard);
         // The highest port the range allows; one more is refused in the table above.
         EXPECT_EQ(a.https_port, 65535);
       }},
      {{"coord", "create", "srv", "--http-port", "80", "--https-port", "443", "--ssl", "--admin", ""},
       [](const Cli& cli) {
         const auto& c = as<cmd::CoordCreate>(as<cmd::Coord>(cli.command).command);
         // Needed before the arrows below. A failed ASSERT returns from this lambda only, so the
         // loop still goes on to the next vector.
         ASSERT_TRUE(c.args);
         EXPECT_EQ(c.args->dir, "srv");
         EXPECT_EQ(c.args->http_port, 80);
         EXPECT_EQ(c.args->https_port, 443);
         EXPECT_TRUE(c.args->ssl);
         // An empty text is kept as the given value here, unlike for the backup argument of
         // restore, which refuses it.
         EXPECT_EQ(c.args->admin, "");
         EXPECT_FALSE(c.args->no_start || c.args->dry_run);
       }},
      {{"hub", "services", "add", "PIMSEL", "my_service", "--in", "myhub", "--image", "example:1"},
       [](const Cli& cli) {
         const auto& s = as<cmd::HubServices>(as<cmd::Hub>(cli.command).command);
         const auto& add = as<services_cmd::Add>(s.command);
         ASSERT_EQ(add.args.services.size(), 2u);
         // Service arguments arrive already folded to lower case, so later code can compare them
         // with catalogue names directly.
         EXPECT_EQ(add.args.services[0].text(), "pimsel");
         EXPECT_EQ(add.args.services[1].text(), "my_service");
         EXPECT_EQ(add.args.images, (std::vector<std::string>{"example:1"}));
         EXPECT_EQ(add.args.in_hub, "myhub");
         EXPECT_FALSE(add.args.no_apply || add.args.no_open || add.args.yes);
       }},
      {{"hub", "services", "add", "--image", "example:1", "--image", "example:2"},
       [](const Cli& cli) {
         const auto& add = as<services_cmd::Add>(as<cmd::HubServices>(as<cmd::Hub>(cli.command).command).command);
         // An image is enough to satisfy the command: without services and without --image the
         // same command is refused for missing `<SERVICES>...`.
         EXPECT_TRUE(add.args.services.empty());
         EXPECT_EQ(add.args.images, (std::vector<std::string>{"example:1", "example:2"}));
       }},
      {{"authorize", "myhub", "--host", "192.168.1.20", "--host", "10.0.0.5", "--mesh-key", "never",
        "--request-auth-key"},
       [](const Cli& cli) {
         const auto& a = as<cmd::Authorize>(cli.command);
         ASSERT_TRUE(a.args);
         EXPECT_EQ(a.args->target.target, "myhub");
         EXPECT_EQ(a.args->hosts, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
         // The record keeps --mesh-key as typed. The two flags are combined only in
         // effective_mesh_key_mode, so code that reads mesh_key directly would miss the request
         // for a new key.
         EXPECT_EQ(a.args->mesh_key, MeshKeyMode::Never);
         EXPECT_TRUE(a.args->request_auth_key);
         EXPECT_EQ(a.args->effective_mesh_key_mode(), MeshKeyMode::Fresh);
       }},
      {{"authorize"},
       [](const Cli& cli) {
         const auto& a = as<cmd::Authorize>(cli.command);
         ASSERT_TRUE(a.args);
         // Auto is filled in as the default here, whereas hub create leaves its mesh_key unset
         // when the flag is absent.
         EXPECT_EQ(a.args->mesh_key, MeshKeyMode::Auto);
         EXPECT_FALSE(a.args->reach || a.args->identifier || a.args->target.target || a.args->target.in_deployment);
         EXPECT_FALSE(a.args->request_auth_key || a.args->no_open || a.args->yes);
       }},
      {{"inspect", "pimsel", "--in", "myhub"},
       [](const Cli& cli) {
         const auto& i = as<cmd::Inspect>(cli.command);
         EXPECT_EQ(i.args.service, "pimsel");
         EXPECT_EQ(i.args.in_deployment, "myhub");
         EXPECT_FALSE(i.args.image);
       }},
      {{"superuser", "pimsel", "--username", "admin"},
       [](const Cli& cli) {
         const auto& s = as<cmd::Superuser>(cli.command);
         EXPECT_EQ(s.args.service, "pimsel");
         EXPECT_EQ(s.args.username, "admin");
         EXPECT_FALSE(s.args.password || s.args.email || s.args.in_deployment);
       }},
      {{"restore", "./b", "--raw", "--skip-minio", "-y"},
       [](const Cli& cli) {
         const auto& r = as<cmd::Restore>(cli.command);
         EXPECT_EQ(r.args.backup, std::filesystem::path("./b"));
         EXPECT_TRUE(r.args.raw && r.args.skip_minio && r.args.yes);
         EXPECT_FALSE(r.args.skip_postgres);
       }},
      {{"backup", "/tmp/b", "--in", "MyHub"},
       [](const Cli& cli) {
         const auto& b = as<cmd::Backup>(cli.command);
         EXPECT_EQ(b.args.into, std::filesystem::path("/tmp/b"));
         EXPECT_EQ(b.args.in_deployment, "MyHub");
       }},
      {{"logs", "--tail", "0", "-f"},
       [](const Cli& cli) {
         const auto& l = as<cmd::Logs>(cli.command);
         EXPECT_EQ(l.args.tail, 0u);
         EXPECT_TRUE(l.args.follow);
       }},
      {{"logs", "pimsel"},
       [](const Cli& cli) {
         const auto& l = as<cmd::Logs>(cli.command);
         // The lone word lands in the target even though it looks like a service name; the parser
         // does not decide which it is. `open` does the same, while inspect, restart and report
         // put their first word in service.
         EXPECT_EQ(l.args.target.target, "pimsel");
         EXPECT_FALSE(l.args.service || l.args.tail);
       }},
      {{"destroy", "--local-only"},
       [](const Cli& cli) {
         const auto& d = as<cmd::Destroy>(cli.command);
         EXPECT_TRUE(d.args.local_only);
         EXPECT_FALSE(d.args.yes || d.args.target.target || d.args.target.in_deployment);
       }},
      {{"freeze", "--service", "pimsel", "--service", "wendle"},
       [](const Cli& cli) {
         // Pins the place of this alternative in the command variant. Adding or moving an
         // alternative before it shifts the number, so the indexes checked here and below have to
         // be changed with it.
         EXPECT_EQ(cli.command.index(), 16u);
         EXPECT_EQ(as<cmd::Freeze>(cli.command).args.services, (std::vector<std::string>{"pimsel", "wendle"}));
       }},
      {{"unfreeze"},
       [](const Cli& cli) {
         EXPECT_EQ(cli.command.index(), 17u);
         EXPECT_TRUE(as<cmd::Unfreeze>(cli.command).args.services.empty());
       }},
      {{"engine", "detach", "--in", "eng"},
       [](const Cli& cli) {
         const auto& d = as<cmd::EngineDetach>(as<cmd::Engine>(cli.command).command);
         // A deployment named by --in is stored apart from one named by position, and neither is
         // copied into the other, so users of the target have to look at both.
         EXPECT_EQ(d.args.target.in_deployment, "eng");
         EXPECT_FALSE(d.args.target.target);
       }},
      {{"compose", "restore-backup"},
       [](const Cli& cli) {
         // The word typed is `restore-backup`, but the alternative it selects is ComposeUndo.
         const auto& u = as<cmd::ComposeUndo>(as<cmd::Compose>(cli.command).command);
         EXPECT_FALSE(u.args.yes);
       }},
      {{"hub-report"},
       [](const Cli& cli) {
         EXPECT_EQ(cli.command.index(), 34u);
         const auto& h = as<cmd::HubReport>(cli.command);
         // Neither value was typed; both are the defaults of this command.
         EXPECT_EQ(h.args.seed, std::filesystem::path("/seed"));
         EXPECT_EQ(h.args.gateway, "http://gateway");
       }},
      {{"config", "set", "pimsel", "datalayer.quotas.default", "[admin, uploader]"},
       [](const Cli& cli) {
         const auto& s = as<cmd::ConfigSet>(as<cmd::Config>(cli.command).command);
         EXPECT_EQ(s.args.key, "datalayer.quotas.default");
         // The value is kept as one piece of text: the brackets, the comma and the space inside it
         // are not interpreted at this stage.
         EXPECT_EQ(s.args.value, "[admin, uploader]");
         EXPECT_FALSE(s.args.in_deployment);
       }},
      {{"wait", "--timeout", "0"}, [](const Cli& cli) { EXPECT_EQ(as<cmd::Wait>(cli.command).args.timeout, 0u); }},
      {{"update", "--backup-into", "b", "--no-backup"},
       [](const Cli& cli) {
         const auto& u = as<cmd::Update>(cli.command);
         // Both backup options pass the parser together, so code that receives these arguments has
         // to expect the pair.
         EXPECT_EQ(u.args.backup_into, std::filesystem::path("b"));
         EXPECT_TRUE(u.args.no_backup);
       }},
      {{"engine", "create", "./eng", "--hub", "MyHub", "--mesh", "--no-open"},
       [](const Cli& cli) {
         const auto& e = as<cmd::EngineCreate>(as<cmd::Engine>(cli.command).command);
         ASSERT_TRUE(e.args);
         EXPECT_EQ(e.args->dir, "./eng");
         EXPECT_EQ(e.args->hub, "MyHub");
         EXPECT_TRUE(e.args->mesh && e.args->no_open);
         EXPECT_FALSE(e.args->no_start);
       }},
      {{"engine", "attach", "./eng", "--hub", "MyHub"},
       [](const Cli& cli) {
         const auto& a = as<cmd::EngineAttach>(as<cmd::Engine>(cli.command).command);
         EXPECT_EQ(a.args.target.target, "./eng");
         EXPECT_EQ(a.args.hub, "MyHub");
       }},
      {{"restart", "pimsel", "--in", "MyHub"},
       [](const Cli& cli) {
         const auto& r = as<cmd::Restart>(cli.command);
         EXPECT_EQ(r.args.service, "pimsel");
         EXPECT_EQ(r.args.in_deployment, "MyHub");
       }},
      {{"down", "-y", "--volumes"},
       [](const Cli& cli) {
         const auto& d = as<cmd::Down>(cli.command);
         EXPECT_TRUE(d.args.yes && d.args.volumes);
       }},
      {{"update", "MyHub", "--service", "pimsel", "--major", "-y"},
       [](const Cli& cli) {
         const auto& u = as<cmd::Update>(cli.command);
         EXPECT_EQ(u.args.target.target, "MyHub");
         EXPECT_EQ(u.args.service, "pimsel");
         EXPECT_TRUE(u.args.major && u.args.yes);
         EXPECT_FALSE(u.args.check || u.args.infra || u.args.no_backup || u.args.backup_into);
       }},
      {{"rollback", "--with-data", "-y"},
       [](const Cli& cli) {
         const auto& r = as<cmd::Rollback>(cli.command);
         EXPECT_TRUE(r.args.with_data && r.args.yes);
         EXPECT_FALSE(r.args.check);
       }},
      {{"open", "pimsel"},
       [](const Cli& cli) {
         const auto& o = as<cmd::Open>(cli.command);
         EXPECT_EQ(o.args.target.target, "pimsel");
         EXPECT_FALSE(o.args.service || o.args.print);
       }},
      {{"checkout", "main", "--service", "pimsel", "--in", "MyHub"},
       [](const Cli& cli) {
         const auto& c = as<cmd::Checkout>(cli.command);
         EXPECT_EQ(c.args.branch, "main");
         EXPECT_EQ(c.args.service, "pimsel");
         EXPECT_EQ(c.args.in_deployment, "MyHub");
       }},
      {{"hub", "regenerate", "--yes", "MyHub"},
       [](const Cli& cli) {
         const auto& r = as<cmd::HubRegenerate>(as<cmd::Hub>(cli.command).command);
         // The flag comes before the target here, which shows that it does not swallow the word
         // after it.
         EXPECT_TRUE(r.args.yes);
         EXPECT_EQ(r.args.target.target, "MyHub");
       }},
      {{"job", "list"},
       [](const Cli& cli) {
         const auto& l = as<cmd::JobList>(as<cmd::Job>(cli.command).command);
         EXPECT_FALSE(l.args.service || l.args.in_deployment);
       }},
      {{"doctor", "--fix", "-y"},
       [](const Cli& cli) {
         const auto& d = as<cmd::Doctor>(cli.command);
         EXPECT_TRUE(d.args.fix && d.args.yes);
       }},
      {{"report", "pimsel", "--open"},
       [](const Cli& cli) {
         const auto& r = as<cmd::Report>(cli.command);
         EXPECT_EQ(r.args.service, "pimsel");
         EXPECT_TRUE(r.args.open);
         EXPECT_FALSE(r.args.in_deployment);
       }},
      {{"self", "install", "--dir", "/opt/bin"},
       [](const Cli& cli) {
         const auto& i = as<cmd::SelfInstall>(as<cmd::Self>(cli.command).command);
         EXPECT_EQ(i.args.dir, std::filesystem::path("/opt/bin"));
       }},
      {{"hub", "templates", "--json"},
       [](const Cli& cli) {
         // The result is dropped on purpose: the call itself checks that the command has this
         // type, and there are no fields to compare.
         as<cmd::HubTemplates>(as<cmd::Hub>(cli.command).command);
         EXPECT_TRUE(cli.json);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The Cli is a temporary that lives until the check returns, so the references taken inside
    // the lambda stay valid.
    c.check(read_ok(c.args));
  }
}

TEST(CommandValue, ReadersReportTheFirstFieldThatHasNoValue) {
  // Matches made by hand, as a definition that disagrees with its reader would leave them.
  const auto& top = testing::shared_definition();
  const CommandDef* restore = top.find_sub("restore");
  ASSERT_NE(restore, nullptr);
  ArgMatches m(restore);
  // Only backup and raw are set. The reader goes through its fields in order and stops at the
  // first gap, so it names skip_postgres although skip_minio and yes have no value either.
  m.set(*restore->find_arg("backup"), {"./b"});
  m.set(*restore->find_arg("raw"), {"false"});
  auto read = restore_args_from_arg_matches(m);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the following required argument was not provided: skip_postgres");
  EXPECT_EQ(read.error().kind, ReadError::Kind::MissingRequiredArgument);

  // The list subcommand is present and readable, which leaves the global json flag as the only
  // thing missing.
  ArgMatches no_json(&top);
  ArgMatches list(top.find_sub("list"));
  no_json.set_subcommand("list", std::move(list));
  auto cli = cli_from_arg_matches(no_json);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message, "the following required argument was not provided: json");

  // These matches belong to a command that needs a subcommand, and none has been set.
  ArgMatches services(top.find_sub("hub")->find_sub("services"));
  auto none = services_command_from_arg_matches(services);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");
  // json is missing here as well, yet the error is about the subcommand, so the subcommand is read
  // before the global flag. Changing that order in the reader would change this message.
  ArgMatches other(&top);
  other.set_subcommand("nothing", ArgMatches());
  auto unknown = cli_from_arg_matches(other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "the subcommand 'nothing' wasn't recognized");
}

}  // namespace
}  // namespace zimbrel::cli
