/*
 * Renders fixture hubs into compose documents and checks the resulting YAML tree. The tests load a
 * hub from a profile file, switch services or settings in that copy, render it, and then look up
 * nodes by their path of keys. Expected lists are compared in order, so the order of keys, ports
 * and mounts is part of what is fixed here. Tests of accepted hubs go through one helper that
 * throws on a refusal, while tests of refusals call the renderer directly and compare the error
 * value.
 */
#include "core/generate/hub_compose.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "generate_fixture.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;
using records::YamlNode;
using testing::find_path;
using testing::keys_of;
using testing::load_hub;
using testing::texts_of;

// The deployable names are derived from the configuration itself, so a test switches a service off
// by changing its flag alone. A refused render becomes an exception carrying the error's message,
// which fails the calling test before it looks at a document. Without the second argument no image
// describes itself.
YamlNode compose_of(const HubConfig& config, const DescribedServices& described = {}) {
  const auto deployable = enabled_service_names(config);
  auto document = render_hub_compose(config, deployable, described);
  if (!document) throw std::runtime_error(document.error().message());
  return *document;
}

// Every service off, identity server off, no database or bucket.
HubConfig bare_hub() {
  HubConfig config = load_hub("hub_minimal.yaml");
  // The lookup yields a reference into `config`, so this assignment changes the hub that is
  // returned.
  hub_service_by_name_mut(config, "pimsel").enabled = false;
  return config;
}

// Whole texts are compared, so a change of order or quoting shows up here even when the tests of
// single nodes still pass. A run that rewrites the golden files compares the text with itself, so
// the difference in the files has to be read by hand.
TEST(HubCompose, GoldenDocuments) {
  testing::expect_golden("minimal.compose.yaml", render_document_yaml(compose_of(load_hub("hub_minimal.yaml"))));
  testing::expect_golden("full.compose.yaml",
                         render_document_yaml(compose_of(load_hub("hub_full.yaml"), testing::full_hub_descriptions())));
}

// The two data volumes are declared although neither a `db` nor a `rustfs` service is in the
// document.
TEST(HubCompose, BareHubHoldsTheGatewayAndDeclaresDataVolumes) {
  const YamlNode document = compose_of(bare_hub());
  EXPECT_EQ(keys_of(&document), (std::vector<std::string>{"services", "networks", "volumes"}));
  EXPECT_EQ(keys_of(find_path(document, {"services"})), std::vector<std::string>{"gateway"});
  EXPECT_EQ(keys_of(find_path(document, {"volumes"})), (std::vector<std::string>{"db_data", "rustfs_data"}));
  // A port entry reads host port, then container port: the exposed 2754 leads to 80 inside the
  // gateway.
  EXPECT_EQ(texts_of(find_path(document, {"services", "gateway", "ports"})), std::vector<std::string>{"2754:80"});
  EXPECT_EQ(render_document_yaml(*find_path(document, {"networks"})), "hub_net:\n  driver: bridge\n  name: hub_net\n");
}

// Having no port to expose and leaving the ports to the sidecar are different results: here the
// key stays with an empty sequence, while in a meshed hub the gateway has no `ports` key.
TEST(HubCompose, GatewayCarriesEmptyPortsWhenNoneIsExposed) {
  HubConfig config = bare_hub();
  config.gateway.exposed_http_port.reset();
  const YamlNode document = compose_of(config);
  const YamlNode* ports = find_path(document, {"services", "gateway", "ports"});
  // The assertion ends the test on a missing node, because the next lines dereference it.
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->kind, YamlNode::Kind::Sequence);
  EXPECT_TRUE(ports->items.empty());
}

TEST(HubCompose, WithHttpsTheGatewayKeepsItsAuthorityInAVolume) {
  HubConfig config = bare_hub();
  // An exposed HTTPS port alone does not bring the volume; the `ssl` flag set further down does.
  config.gateway.exposed_https_port = 2755;
  const YamlNode plain = compose_of(config);
  EXPECT_EQ(texts_of(find_path(plain, {"services", "gateway", "volumes"})),
            std::vector<std::string>{"./configs/Caddyfile:/etc/caddy/Caddyfile"});
  EXPECT_EQ(find_path(plain, {"volumes", "gateway_data"}), nullptr);

  // The flag is the sole change between the two renders, so the added mount and the added volume
  // both follow from it.
  config.gateway.ssl = true;
  const YamlNode secure = compose_of(config);
  EXPECT_EQ(texts_of(find_path(secure, {"services", "gateway", "volumes"})),
            (std::vector<std::string>{"./configs/Caddyfile:/etc/caddy/Caddyfile", "gateway_data:/data"}));
  // The mount and the top-level declaration have to appear together, since compose rejects a
  // service that uses an undeclared named volume.
  EXPECT_EQ(keys_of(find_path(secure, {"volumes"})), (std::vector<std::string>{"db_data", "rustfs_data", "gateway_data"}));
  EXPECT_EQ(texts_of(find_path(secure, {"services", "gateway", "ports"})),
            (std::vector<std::string>{"2754:80", "2755:443"}));
}

// `wendle` is off in the full hub yet retained: its container is gone, but its database and bucket
// still call for the servers that hold them.
TEST(HubCompose, RetainedServiceKeepsItsDatabaseAndBuckets) {
  HubConfig config = load_hub("hub_full.yaml");
  // The identity server asks for a database of its own and is not reached by the loop over the
  // services, so it is switched off separately.
  config.ostel->enabled = false;
  // With these off, whatever the database list still holds can come from `wendle` alone. `tarrow`
  // shows the contrast: it is off without being retained, so `tarrow_main` drops out of the list.
  for (const char* name : {"tarrow", "cobbard", "zephran", "lumbry", "ourown"}) {
    hub_service_by_name_mut(config, name).enabled = false;
  }
  const YamlNode document = compose_of(config);
  EXPECT_EQ(find_path(document, {"services", "db", "environment", "POSTGRES_MULTIPLE_DATABASES"})->text,
            "wendle_main");
  EXPECT_EQ(find_path(document, {"services", "wendle"}), nullptr);
  // A bucket brings the storage pair although the identity server is off; Redis needs a running service.
  EXPECT_NE(find_path(document, {"services", "rustfs"}), nullptr);
  EXPECT_NE(find_path(document, {"services", "rustfs_init"}), nullptr);
  EXPECT_EQ(find_path(document, {"services", "redis"}), nullptr);
}

// The database names are joined with commas, those of the services first and the identity server's
// last. `wendle_main` is among them because a retained service counts.
TEST(HubCompose, DatabaseListAndMounts) {
  HubConfig config = load_hub("hub_full.yaml");
  const YamlNode full = compose_of(config);
  EXPECT_EQ(find_path(full, {"services", "db", "environment", "POSTGRES_MULTIPLE_DATABASES"})->text,
            "tarrow_main,wendle_main,ostel");
  // An empty mount is no mount; a set one replaces the named volume, which is then not declared.
  EXPECT_EQ(texts_of(find_path(full, {"services", "db", "volumes"})),
            std::vector<std::string>{"db_data:/var/lib/postgresql/data"});
  EXPECT_EQ(texts_of(find_path(full, {"services", "rustfs", "volumes"})),
            std::vector<std::string>{"./data/rustfs:/data"});
  // `rustfs_data`, which the bare hub declares, is absent because `./data/rustfs` took its place.
  // The other names depend on the parts that are switched on, down to the runner's socket volume
  // at the end.
  EXPECT_EQ(keys_of(find_path(full, {"volumes"})),
            (std::vector<std::string>{"db_data", "tailscale_state", "ollama_models", "reporter_state",
                                      "tailscale_socket", "ricker_run"}));
}

// The mounts depend on two things: whether the service has a source, and whether the override is a
// URL, an absolute path or something else.
TEST(HubCompose, SourceMountForms) {
  struct Case {
    std::optional<std::string> source_override;
    bool with_source;
    std::vector<std::string> volumes;
    // True when the configuration file is mounted under `/hub` instead of `/workspace`, in which
    // case an environment variable must tell the service where it is.
    bool relocated;
  };
  // With a source, a URL mounts the folder under `./mounts` at `/src`, while `/srv/own` is mounted
  // itself, read-only, and moves the configuration to `/hub`. Without one the folder goes to
  // `/workspace`. `relative/own` gives the same mounts as no override at all.
  const std::vector<Case> cases = {
      {"https://git.example.org/own", true, {"./mounts/ourown:/src", "./configs/ourown.yaml:/workspace/config.yaml"}, false},
      {"/srv/own", true, {"/srv/own:/src:ro", "./configs/ourown.yaml:/hub/config.yaml"}, true},
      {std::nullopt, false, {"./mounts/ourown:/workspace", "./configs/ourown.yaml:/workspace/config.yaml"}, false},
      {"relative/own", false, {"./mounts/ourown:/workspace", "./configs/ourown.yaml:/workspace/config.yaml"}, false},
  };
  for (const Case& c : cases) {
    // A fresh hub for each case keeps one case's override and source from reaching the next.
    HubConfig config = load_hub("hub_full.yaml");
    records::ServiceBlock& own = hub_service_by_name_mut(config, "ourown");
    own.mount_github = true;
    own.source_override = c.source_override;
    // When the flag is false the source stays as the profile gave it; it is not cleared.
    if (c.with_source) own.source = records::Source{"https://git.example.org/own", std::nullopt, "/src"};
    const YamlNode document = compose_of(config);
    EXPECT_EQ(texts_of(find_path(document, {"services", "ourown", "volumes"})), c.volumes);
    const YamlNode* environment = find_path(document, {"services", "ourown", "environment"});
    // An unmoved configuration leaves out the whole `environment` key, not just the variable.
    EXPECT_EQ(environment != nullptr, c.relocated);
    if (environment != nullptr) {
      EXPECT_EQ(render_document_yaml(*environment), "MOLVANE_CONFIG_FILE: /hub/config.yaml\n");
    }
  }
}

// `cobbard` runs its debug list and `tarrow` its serve list.
TEST(HubCompose, CommandFromTheDescription) {
  HubConfig config = load_hub("hub_full.yaml");
  DescribedServices described = testing::full_hub_descriptions();
  const YamlNode document = compose_of(config, described);
  EXPECT_EQ(texts_of(find_path(document, {"services", "cobbard", "command"})),
            (std::vector<std::string>{"cobbard", "serve", "--reload"}));
  EXPECT_EQ(texts_of(find_path(document, {"services", "tarrow", "command"})),
            (std::vector<std::string>{"tarrow", "serve", "--port", "8080"}));
  // `ourown` has no description, so the key is left out and compose falls back to the command
  // built into the image.
  EXPECT_EQ(find_path(document, {"services", "ourown", "command"}), nullptr);
  // A debug flag with an empty debug list gives no command, although serve is not empty.
  described.at("cobbard").debug.clear();
  EXPECT_EQ(find_path(compose_of(config, described), {"services", "cobbard", "command"}), nullptr);
}

TEST(HubCompose, TaskServiceAndRunnerShareTheSocketOnlyWithARunnerImage) {
  HubConfig config = load_hub("hub_full.yaml");
  const YamlNode with = compose_of(config);
  // The socket mount comes last in the list, after the service's other mounts, which is why
  // `back()` finds it.
  EXPECT_EQ(texts_of(find_path(with, {"services", "tarrow", "volumes"})).back(), "ricker_run:/run/ricker");
  EXPECT_NE(find_path(with, {"services", "tarrow-ricker"}), nullptr);
  // Here `depends_on` is a mapping, so the names are its keys and not sequence items.
  EXPECT_EQ(keys_of(find_path(with, {"services", "tarrow-ricker", "depends_on"})),
            (std::vector<std::string>{"db", "redis", "tarrow"}));

  // No service asks for a database: there is no `db` service, and nothing waits for one.
  HubConfig no_database = load_hub("hub_full.yaml");
  // The identity server would keep `db` alive by its own database, so it has to go as well.
  no_database.ostel->enabled = false;
  // Retained services are included because the database of `wendle`, though it is off, would also
  // bring `db` back.
  for (const auto& name : services_enabled_or_retained(no_database))
    hub_service_by_name_mut(no_database, name).databases.clear();
  const YamlNode without_db = compose_of(no_database);
  EXPECT_EQ(find_path(without_db, {"services", "db"}), nullptr);
  EXPECT_EQ(keys_of(find_path(without_db, {"services", "tarrow-ricker", "depends_on"})),
            (std::vector<std::string>{"redis", "tarrow"}));
  // Compose refuses a file in which a service depends on an undefined one, so each name waited for
  // must be a service of the same document, with and without a database.
  for (const YamlNode* document : {&with, &without_db}) {
    for (const records::YamlEntry& service : find_path(*document, {"services"})->entries) {
      const YamlNode* depends = find_path(service.value, {"depends_on"});
      if (depends == nullptr) continue;
      // Compose allows two forms of `depends_on`. A mapping has entries and gives its keys; a
      // sequence has none and gives its item texts; a scalar gives no names.
      const std::vector<std::string> names = depends->is_scalar() ? std::vector<std::string>{} :
                                             depends->entries.empty() ? texts_of(depends) : keys_of(depends);
      for (const std::string& name : names) {
        EXPECT_NE(find_path(*document, {"services", name}), nullptr) << service.key.text << " depends on " << name;
      }
    }
  }

  // With the task service off the runner has no image: nothing mounts the socket volume.
  hub_service_by_name_mut(config, "tarrow").enabled = false;
  const YamlNode without = compose_of(config);
  EXPECT_EQ(find_path(without, {"services", "tarrow-ricker"}), nullptr);
  EXPECT_EQ(find_path(without, {"volumes", "ricker_run"}), nullptr);
  // The search covers each remaining service, since a mount of a volume that is no longer declared
  // would make compose reject the document. A service without `volumes` yields an empty list and
  // passes.
  for (const records::YamlEntry& service : find_path(without, {"services"})->entries) {
    for (const std::string& volume : texts_of(find_path(service.value, {"volumes"}))) {
      EXPECT_NE(volume, "ricker_run:/run/ricker") << service.key.text;
    }
  }
}

TEST(HubCompose, SecretsMountInKeyOrderAndUnsafeNamesAreRefused) {
  HubConfig config = load_hub("hub_full.yaml");
  const YamlNode document = compose_of(config);
  const auto volumes = texts_of(find_path(document, {"services", "tarrow", "volumes"}));
  // Positions 2 and 3 hold the secrets, behind two other mounts. `api` comes before `token`, each
  // file being named by host, dot and key, and mounted read-only.
  EXPECT_EQ(std::vector<std::string>(volumes.begin() + 2, volumes.begin() + 4),
            (std::vector<std::string>{"./secrets/tarrow.api:/secrets/tarrow.api:ro",
                                      "./secrets/tarrow.token:/secrets/tarrow.token:ro"}));

  // A slash or `..` would lead the file name out of its folder, a colon separates the fields of a
  // compose mount, and an empty key leaves no name after the dot.
  for (const char* bad : {"../escape", "a/b", "", "x:y"}) {
    // Each bad key goes into its own copy; otherwise the first one would stay in the hub and be
    // the one refused in later rounds.
    HubConfig unsafe = config;
    hub_service_by_name_mut(unsafe, "tarrow").secrets[bad] = "v";
    auto refused = render_hub_compose(unsafe, enabled_service_names(unsafe), {});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), (UnsafeNameError{"tarrow", "secret", bad}));
    // The message quotes the name, so for the empty key the text searched for is a pair of
    // quotation marks.
    EXPECT_NE(refused.error().message().find(fmt::format("\"{}\"", bad)), std::string::npos);
  }
}

// In a meshed hub the sidecar publishes the ports of the gateway and the media server, and the
// gateway itself has none.
TEST(HubCompose, MeshedHubPublishesThroughTheSidecar) {
  HubConfig config = load_hub("hub_full.yaml");
  const YamlNode meshed = compose_of(config);
  EXPECT_EQ(texts_of(find_path(meshed, {"services", "tailscale", "ports"})),
            (std::vector<std::string>{"2754:80", "2755:443", "7880:7880"}));
  EXPECT_EQ(find_path(meshed, {"services", "gateway", "ports"}), nullptr);
  // The socket lies in `/var/run/tailscale`, the directory the reporter mounts read-only from the
  // shared volume; moving one without the other would hide the socket from the reporter.
  EXPECT_EQ(find_path(meshed, {"services", "tailscale", "environment", "TS_SOCKET"})->text,
            "/var/run/tailscale/tailscaled.sock");
  EXPECT_EQ(texts_of(find_path(meshed, {"services", "reporter", "volumes"})).back(),
            "tailscale_socket:/var/run/tailscale:ro");

  // Mesh-only drops 7880 from the sidecar without handing it back to `livekit`, while both gateway
  // ports stay.
  config.mesh->mesh_only = true;
  const YamlNode mesh_only = compose_of(config);
  EXPECT_EQ(find_path(mesh_only, {"services", "livekit", "ports"}), nullptr);
  EXPECT_EQ(texts_of(find_path(mesh_only, {"services", "tailscale", "ports"})),
            (std::vector<std::string>{"2754:80", "2755:443"}));

  // `mesh_only` is still set here, and has no say once the mesh is off. The gateway then joins its
  // networks directly, and the reporter's socket mount goes together with its volume.
  config.mesh->enabled = false;
  const YamlNode unmeshed = compose_of(config);
  EXPECT_EQ(find_path(unmeshed, {"services", "tailscale"}), nullptr);
  EXPECT_EQ(texts_of(find_path(unmeshed, {"services", "gateway", "networks"})),
            (std::vector<std::string>{"hub_net", "default"}));
  EXPECT_EQ(texts_of(find_path(unmeshed, {"services", "reporter", "volumes"})),
            (std::vector<std::string>{"./.zimbrel/reporter-seed:/seed:ro", "reporter_state:/state"}));
  EXPECT_EQ(find_path(unmeshed, {"volumes", "tailscale_socket"}), nullptr);
}

// Neither server has a switch of its own here: they disappear with the services that use them,
// along with the model volume and port 7880 on the sidecar.
TEST(HubCompose, MediaAndModelServersFollowTheirServices) {
  HubConfig config = load_hub("hub_full.yaml");
  hub_service_by_name_mut(config, "lumbry").enabled = false;
  hub_service_by_name_mut(config, "zephran").enabled = false;
  const YamlNode document = compose_of(config);
  EXPECT_EQ(find_path(document, {"services", "livekit"}), nullptr);
  EXPECT_EQ(find_path(document, {"services", "ollama"}), nullptr);
  EXPECT_EQ(find_path(document, {"volumes", "ollama_models"}), nullptr);
  EXPECT_EQ(texts_of(find_path(document, {"services", "tailscale", "ports"})),
            (std::vector<std::string>{"2754:80", "2755:443"}));
}

TEST(HubCompose, AServiceCannotTakeTheNameOfAnotherContainer) {
  struct Case {
    std::string host;
    // Completes the sentence "which is already ..." in the message, and is compared as a field of
    // the error too.
    std::string taken_by;
  };
  const std::vector<Case> cases = {
      {"db", "the name of the hub's database"},
      {"redis", "the name of the hub's Redis"},
      {"rustfs", "the name of the hub's object storage"},
      {"rustfs_init", "the name of the object storage's init container"},
      {"gateway", "the name of the hub's gateway"},
      {"ostel", "the name of the hub's identity server"},
      {"tailscale", "the name of the hub's mesh sidecar"},
      {"ollama", "the name of the hub's language-model server"},
      {"livekit", "the name of the hub's media server"},
      {"reporter", "the name of the hub's health reporter"},
      {"tarrow-ricker", "the name of the periodic runner"},
      {"tarrow", "the name of the service `tarrow`"},
  };
  for (const auto& c : cases) {
    HubConfig config = load_hub("hub_full.yaml");
    // Just one service is renamed per case, so the clash is between `cobbard` and the container
    // that holds the name in the full hub.
    hub_service_by_name_mut(config, "cobbard").host = c.host;
    auto refused = render_hub_compose(config, enabled_service_names(config), {});
    ASSERT_FALSE(refused.has_value()) << c.host;
    EXPECT_EQ(refused.error(), (UnsafeNameError{"cobbard", "host", c.host, c.taken_by})) << c.host;
    EXPECT_EQ(refused.error().message(),
              fmt::format("`cobbard` names the host \"{}\", which is already {}: give `cobbard` a host of its own in "
                          "the hub's profile",
                          c.host, c.taken_by));
  }

  // A built-in renamed to a service's host clashes the same way.
  HubConfig renamed = load_hub("hub_minimal.yaml");
  // Although the built-in was the one renamed, the error names the service `pimsel` and tells it
  // to find another host.
  renamed.local_redis.host = "pimsel";
  auto refused = render_hub_compose(renamed, enabled_service_names(renamed), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (UnsafeNameError{"pimsel", "host", "pimsel", "the name of the hub's Redis"}));

  // A secret whose file would be the access document.
  HubConfig access = load_hub("hub_full.yaml");
  // Host `access` and key `json` are each acceptable alone; joined by the dot they give
  // `access.json`. The error therefore reports the path and not the key.
  hub_service_by_name_mut(access, "cobbard").host = "access";
  hub_service_by_name_mut(access, "cobbard").secrets["json"] = "v";
  refused = render_hub_compose(access, enabled_service_names(access), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (UnsafeNameError{"cobbard", "secret file", "secrets/access.json", "the hub's access document"}));

  // Names of switched-off parts are free while those parts are absent.
  HubConfig minimal = load_hub("hub_minimal.yaml");
  // The same host is refused in the full hub above, where the mesh sidecar runs.
  hub_service_by_name_mut(minimal, "pimsel").host = "tailscale";
  EXPECT_TRUE(render_hub_compose(minimal, enabled_service_names(minimal), {}).has_value());
}

// Compose reads `$$` as one literal dollar sign, so each `$` is doubled: the four in the password
// become eight, and the pair in the middle turns into four in a row.
TEST(HubCompose, DollarSignsInValuesReachTheContainersAsWritten) {
  HubConfig config = load_hub("hub_full.yaml");
  config.db.postgres_password = "a${HOME}b$$c$d";
  config.minio.root_password = "$x";
  const YamlNode document = compose_of(config);
  EXPECT_EQ(find_path(document, {"services", "db", "environment", "POSTGRES_PASSWORD"})->text, "a$${HOME}b$$$$c$$d");
  EXPECT_EQ(find_path(document, {"services", "rustfs", "environment", "RUSTFS_SECRET_KEY"})->text, "$$x");
  // The reverse step takes the escaped text back to the configured password.
  EXPECT_EQ(compose_value_text("a$${HOME}b$$$$c$$d"), "a${HOME}b$$c$d");

  // Every value of the document: no '$' stands alone, so compose interpolates nothing.
  HubConfig everywhere = load_hub("hub_full.yaml");
  hub_service_by_name_mut(everywhere, "tarrow").image = "reg$ion/tarrow:7";
  everywhere.gateway.image = "caddy:${TAG}";
  everywhere.mesh->hostname = "$HOSTNAME";
  DescribedServices described = testing::full_hub_descriptions();
  // Command words are escaped as well, which leaves `$HOME` for the shell inside the container to
  // expand.
  described.at("cobbard").debug = {"sh", "-c", "echo $HOME"};
  const YamlNode escaped = compose_of(everywhere, described);
  EXPECT_EQ(find_path(escaped, {"services", "tarrow", "image"})->text, "reg$$ion/tarrow:7");
  EXPECT_EQ(find_path(escaped, {"services", "gateway", "image"})->text, "caddy:$${TAG}");
  EXPECT_EQ(find_path(escaped, {"services", "tailscale", "hostname"})->text, "$$HOSTNAME");
  EXPECT_EQ(texts_of(find_path(escaped, {"services", "cobbard", "command"})),
            (std::vector<std::string>{"sh", "-c", "echo $$HOME"}));
  // Held in a `std::function` so that the lambda can call itself. It walks items and entry values,
  // not keys, and a failed assertion leaves just the current call.
  const std::function<void(const YamlNode&)> no_lone_dollar = [&](const YamlNode& node) {
    if (node.is_scalar()) {
      for (std::size_t i = 0; i < node.text.size(); ++i) {
        if (node.text[i] != '$') continue;
        ASSERT_TRUE(i + 1 < node.text.size() && node.text[i + 1] == '$') << node.text;
        // Steps over the second half of the pair, so signs are matched two by two: `$$$$` passes
        // as two pairs, while `$$$` fails at its third sign.
        ++i;
      }
    }
    for (const auto& item : node.items) no_lone_dollar(item);
    for (const auto& entry : node.entries) no_lone_dollar(entry.value);
  };
  no_lone_dollar(escaped);
  // The written text reads back to the same escaped values.
  auto reread = records::parse_yaml(render_document_yaml(escaped));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(find_path(*reread, {"services", "gateway", "image"})->text, "caddy:$${TAG}");
}

}  // namespace
}  // namespace zimbrel::core
