// The harness against the real engine: a plugin-engine folder and a small hub-like stack brought up
// with `docker compose` directly, the test images' interfaces, the local registry, and the clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const char* const engine_compose = R"(services:
  deployer:
    image: "yormund/deployer:next"
    restart: "unless-stopped"
    stop_grace_period: "2s"
    environment:
      MOLVANE_GATEWAY: "https://coord.invalid"
      MOLVANE_NETWORK: "selftest"
    volumes:
      - "./configs/deployer.yaml:/workspace/config.yaml:ro"
    ports:
      - "127.0.0.1::8080"
  tarrow:
    image: "yormund/tarrow:7"
    command: ["serve"]
    stop_grace_period: "2s"
    ports:
      - "127.0.0.1::8080"
)";

// The host address that compose published a service's port on.
std::string published(const Sandbox& sandbox, const fs::path& folder, const std::string& service) {
  // Works only for services that publish container port 8080. EXPECT is used because ASSERT needs
  // a function returning void, so a failed lookup still returns a string and the caller's request
  // fails as well.
  auto r = sandbox.compose(folder, {"port", service, "8080"});
  EXPECT_TRUE(r.ok()) << r.describe();
  auto line = r.out.substr(0, r.out.find('\n'));
  return "http://" + line;
}

// Returns standard output alone and doesn't check the exit code; a failed call shows up as missing
// text in the caller's matcher.
std::string compose_logs(const Sandbox& sandbox, const fs::path& folder, const std::string& service) {
  return sandbox.compose(folder, {"logs", "--no-color", service}).out;
}

TEST(HarnessSelfTest, PluginEngineFolderComesUpAnswersAndIsRemovedWithTheSandbox) {
  // FAIL returns from the test at once, so nothing is created when the engine doesn't answer. This
  // call also has to come before engine_socket, which relies on its finding.
  if (auto problem = engine_problem()) FAIL() << *problem;
  // The engine scripts/engine starts answers on its local socket, where the tear-down lists.
  EXPECT_TRUE(engine_socket().has_value());
  // Declared outside the block because the sandbox's destructor runs at the closing brace, and the
  // checks after it still need the project name.
  std::string project;
  {
    Sandbox sandbox;
    auto folder = sandbox.make_folder("engine");
    project = Sandbox::project_of(folder);
    Sandbox::write_file(folder / "docker-compose.yaml", engine_compose);
    Sandbox::write_file(folder / "configs" / "deployer.yaml", "plenn:\n  endpoint_url: https://coord.invalid\n");

    // With --wait the command returns once the services are running, so the states can be read
    // straight away without polling.
    auto up = sandbox.compose(folder, {"up", "-d", "--wait"});
    ASSERT_TRUE(up.ok()) << up.describe();
    auto states = project_containers(project);
    // The count is asserted first because the loop below would pass on an empty map.
    ASSERT_EQ(states.size(), 2u);
    for (const auto& [name, state] : states) EXPECT_EQ(state, "running") << name;

    auto deployer = http_get(published(sandbox, folder, "deployer") + "/health");
    EXPECT_EQ(deployer.status, 200) << deployer.body;
    EXPECT_EQ(json::parse(deployer.body).at("name"), "deployer");
    auto tarrow = http_get(published(sandbox, folder, "tarrow") + "/health");
    ASSERT_EQ(tarrow.status, 200) << tarrow.body;
    EXPECT_EQ(json::parse(tarrow.body).at("version"), "7.0.0");
    // An unknown path must give 404, which shows that the 200 above belongs to /health and isn't
    // the answer to every request.
    EXPECT_EQ(http_get(published(sandbox, folder, "tarrow") + "/nothing").status, 404);

    // The deployer logs its environment, its mounted config and a heartbeat a second.
    Child follow({"docker", "compose", "logs", "-f", "--no-color", "deployer"}, in_folder(folder));
    // A follower doesn't end while its container runs, so the test waits for known text and then
    // interrupts it. The exit code of the interrupted follower isn't checked, only the output
    // collected up to its end.
    ASSERT_TRUE(follow.wait_for_output("heartbeat", 15s)) << follow.out();
    auto followed = follow.stop();
    EXPECT_THAT(followed.out, HasSubstr("MOLVANE_GATEWAY=https://coord.invalid"));
    EXPECT_THAT(followed.out, HasSubstr("/workspace/config.yaml present"));

    // `stop` keeps the container, so its log and its "exited" state can still be read. Only tarrow
    // is named, and the deployer must be left running.
    auto stop = sandbox.compose(folder, {"stop", "tarrow"});
    ASSERT_TRUE(stop.ok()) << stop.describe();
    EXPECT_THAT(compose_logs(sandbox, folder, "tarrow"), HasSubstr("stopping"));
    states = project_containers(project);
    // Compose names containers project-service-number, and the first replica is number 1.
    EXPECT_EQ(states.at(project + "-tarrow-1"), "exited");
    EXPECT_EQ(states.at(project + "-deployer-1"), "running");
  }
  // The sandbox is gone here, so its destructor must have removed everything. Networks are asked
  // for separately because project_containers lists containers only; -q prints bare ids, so empty
  // output means none is left.
  EXPECT_TRUE(project_containers(project).empty());
  auto networks = docker({"network", "ls", "-q", "--filter", "label=com.docker.compose.project=" + project});
  EXPECT_EQ(networks.out, "");
}

// What one image is expected to say of itself. `name` is the bare service name without the
// repository prefix, `version` the full version in its label, and `second_release` decides whether
// upgrade_from is set and a reindex job is offered.
struct ServiceImage {
  std::string image;
  std::string name;
  std::string version;
  bool second_release;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ServiceImage. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ServiceImage& p, std::ostream* os) { *os << p.image; }

class ServiceImageInterface : public ::testing::TestWithParam<ServiceImage> {};

TEST_P(ServiceImageInterface, DescribesRendersPlansAndRefuses) {
  const auto& p = GetParam();
  // Used for its temporary folder alone: no compose project is made, and the containers remove
  // themselves through --rm.
  Sandbox sandbox;

  auto described = docker({"run", "--rm", p.image});
  ASSERT_TRUE(described.ok()) << described.describe();
  // Run without a command, the image prints its description as JSON. A key that is absent makes
  // at() throw, which also fails the test.
  auto d = json::parse(described.out);
  EXPECT_EQ(d.at("contract"), 2);
  EXPECT_EQ(d.at("name"), p.name);
  EXPECT_EQ(d.at("render"), json::array({"render"}));
  EXPECT_EQ(d.at("serve"), json::array({"serve"}));
  EXPECT_EQ(d.at("prepare"), "migrate");
  EXPECT_TRUE(d.at("jobs").contains("plan"));
  EXPECT_EQ(d.at("offers").at("health"), "/health");
  // Both lines follow the flag. For yormund/tarrow:7 it is false, so upgrade_from must be null and
  // reindex absent; for yormund/tarrow:8 it is true, so upgrade_from must have a value and reindex
  // must be there.
  EXPECT_EQ(d.at("upgrade_from").is_null(), !p.second_release);
  EXPECT_EQ(d.at("jobs").contains("reindex"), p.second_release);

  auto label = docker({"image", "inspect", "--format",
                       "{{index .Config.Labels \"org.opencontainers.image.version\"}}", p.image});
  EXPECT_EQ(label.out, p.version + "\n");

  auto facts = sandbox.root() / "facts.yaml";
  auto overrides = sandbox.root() / "overrides.yaml";
  Sandbox::write_file(facts,
                      "facts: 1\nme:\n  name: " + p.name + "\n  url: http://" + p.name + ":8123/" + p.name +
                          "\nhub:\n  identifier: selftest\ndatabases:\n  main:\n    host: db\n    port: 5432\n"
                          "    name: " + p.name + "_main\n    username: quiet_otter\n    password: pw\n");
  Sandbox::write_file(overrides, "workers: 9\n");
  auto rendered = docker({"run", "--rm", "-v", facts.string() + ":/hub/facts.yaml:ro", "-v",
                          overrides.string() + ":/hub/overrides.yaml:ro", p.image, "render"});
  ASSERT_TRUE(rendered.ok()) << rendered.describe();
  // The last substring spans two lines, so it also fixes their order and indentation, and shows
  // that the facts' `username` is rendered as `user`. The newline after 8123 rules out a longer
  // number.
  EXPECT_THAT(rendered.out, AllOf(HasSubstr("identifier: selftest"), HasSubstr("release: " + p.version),
                                  HasSubstr("workers: 9"), HasSubstr("port: 8123\n"),
                                  HasSubstr("  name: " + p.name + "_main\n  user: quiet_otter\n")));

  // The facts stay the same, so the changed overrides alone turn the successful render into a
  // refusal.
  Sandbox::write_file(overrides, "standin_refuse: this release needs a newer hub\n");
  auto refused = docker({"run", "--rm", "-v", facts.string() + ":/hub/facts.yaml:ro", "-v",
                         overrides.string() + ":/hub/overrides.yaml:ro", p.image, "render"});
  EXPECT_EQ(refused.exit_code, 78) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("this release needs a newer hub"));

  // Nothing is mounted, so there are no facts to read. That must fail, but not with 78, which
  // would make a broken call look like a deliberate refusal.
  auto no_facts = docker({"run", "--rm", p.image, "render"});
  EXPECT_NE(no_facts.exit_code, 0);
  EXPECT_NE(no_facts.exit_code, 78);

  auto plan = docker({"run", "--rm", p.image, "plan"});
  ASSERT_TRUE(plan.ok()) << plan.describe();
  // Looks only at the text from the heading on, so a file name printed earlier doesn't count. If
  // the heading is absent, find gives npos and substr throws, which fails the test.
  auto after = plan.out.substr(plan.out.find("Planned operations"));
  EXPECT_THAT(after, HasSubstr("_release_1.sql\n"));
}

// The index keeps test names unique, since tarrow appears twice: tarrow_0, tarrow_1, pimsel_2,
// wayfell_3. The image reference can't be used as a name because of its slash and colon.
INSTANTIATE_TEST_SUITE_P(
    Releases, ServiceImageInterface,
    ::testing::Values(ServiceImage{"yormund/tarrow:7", "tarrow", "7.0.0", false},
                      ServiceImage{"yormund/tarrow:8", "tarrow", "8.0.0", true},
                      ServiceImage{"yormund/pimsel:7", "pimsel", "7.0.0", false},
                      ServiceImage{"yormund/wayfell:4", "wayfell", "4.0.0", true}),
    [](const auto& info) { return info.param.name + "_" + std::to_string(info.index); });

// Start order is part of what is tested: tarrow waits until db is healthy and rustfs_init has
// ended with success, while rustfs_init waits only for rustfs to have started, not to be ready.
// The health check probes over TCP, the way other containers reach the database.
const char* const hub_compose = R"(services:
  db:
    image: "yormund/vaultry:latest"
    environment:
      POSTGRES_MULTIPLE_DATABASES: "tarrow_main,pimsel_main"
      POSTGRES_PASSWORD: "secret-password"
      POSTGRES_USER: "quiet_otter"
    healthcheck:
      test: ["CMD", "pg_isready", "-h", "127.0.0.1", "-U", "quiet_otter"]
      interval: "1s"
      timeout: "5s"
      retries: 60
    volumes:
      - "db_data:/var/lib/postgresql/data"
  redis:
    image: "redis:8.10.1"
  rustfs:
    image: "rustfs/rustfs:latest"
    environment:
      RUSTFS_ACCESS_KEY: "root-user"
      RUSTFS_SECRET_KEY: "root-password"
      RUSTFS_VOLUMES: "/data"
      RUSTFS_ADDRESS: ":9000"
    user: "0:0"
    volumes:
      - "rustfs_data:/data"
  rustfs_init:
    image: "yormund/init:latest"
    volumes:
      - "./configs/rustfs_init.yaml:/workspace/config.yaml"
    environment:
      RUSTFS_HOST: "http://rustfs:9000"
    depends_on:
      rustfs:
        condition: "service_started"
  tarrow:
    image: "yormund/tarrow:7"
    command: ["serve"]
    volumes:
      - "./configs/tarrow.yaml:/workspace/config.yaml:ro"
    depends_on:
      db:
        condition: "service_healthy"
      rustfs_init:
        condition: "service_completed_successfully"
volumes:
  db_data: {}
  rustfs_data: {}
)";

TEST(HarnessSelfTest, HubLikeStackInitialisesItsDatabaseStorageAndRunsJobs) {
  Sandbox sandbox;
  auto folder = sandbox.make_folder("hub");
  auto project = Sandbox::project_of(folder);
  Sandbox::write_file(folder / "docker-compose.yaml", hub_compose);
  Sandbox::write_file(folder / "configs" / "rustfs_init.yaml",
                      "buckets:\n- name: pimsel-images\n- name: pagerly-pages\nusers:\n- access_key: ak\n"
                      "  name: Default User\n  policies:\n  - readwrite\n  secret_key: sk\n");
  // User and password must match the POSTGRES_ values in hub_compose, and the name must be one of
  // the databases listed there, or the migrate job below can't connect.
  Sandbox::write_file(folder / "configs" / "tarrow.yaml",
                      "port: 8080\ndatabase:\n  host: db\n  user: quiet_otter\n  password: secret-password\n"
                      "  name: tarrow_main\n");

  // rustfs_init isn't named because it is meant to end, while --wait expects services to keep
  // running; it still starts as a dependency of tarrow. The limit is raised from the default 120
  // seconds.
  auto up = sandbox.compose(folder, {"up", "-d", "--wait", "db", "redis", "rustfs", "tarrow"}, with_timeout(180s));
  ASSERT_TRUE(up.ok()) << up.describe();

  // The database: initialised from its environment, with the tools the program runs inside it.
  auto databases = sandbox.compose(folder, {"exec", "-T", "db", "psql", "-U", "quiet_otter", "-d", "postgres",
                                            "-tAc", "SELECT datname FROM pg_database ORDER BY 1"});
  ASSERT_TRUE(databases.ok()) << databases.describe();
  // The -tA flags print bare names, one a line, and -T avoids a terminal, which would turn each
  // newline into a carriage return and newline and break these matches.
  EXPECT_THAT(databases.out, AllOf(HasSubstr("tarrow_main\n"), HasSubstr("pimsel_main\n"),
                                   HasSubstr("quiet_otter\n")));
  auto dump = sandbox.compose(folder, {"exec", "-T", "db", "pg_dumpall", "-U", "quiet_otter"});
  ASSERT_TRUE(dump.ok()) << dump.err;
  EXPECT_THAT(dump.out, HasSubstr("CREATE DATABASE tarrow_main"));
  auto major = sandbox.compose(folder, {"exec", "-T", "db", "sh", "-c", "echo $PG_MAJOR; postgres --version"});
  ASSERT_TRUE(major.ok()) << major.describe();
  // The container's shell expands $PG_MAJOR, as run_process starts programs without a shell. If
  // the first line is "17", the version line must hold "(PostgreSQL) 17."; the dot keeps 1 from
  // matching 17.
  auto pg_major = major.out.substr(0, major.out.find('\n'));
  EXPECT_FALSE(pg_major.empty());
  EXPECT_THAT(major.out, HasSubstr("(PostgreSQL) " + pg_major + "."));
  auto wrong_password = sandbox.compose(
      folder, {"exec", "-T", "-e", "PGPASSWORD=wrong", "db", "psql", "-h", "127.0.0.1", "-U", "quiet_otter",
               "-d", "postgres", "-c", "SELECT 1"});
  EXPECT_NE(wrong_password.exit_code, 0) << "the database accepted a wrong password over TCP";

  // The prepare job migrates the service's database through its mounted config.
  auto migrate = sandbox.compose(folder, {"run", "--rm", "--no-deps", "-T", "tarrow", "migrate"});
  // `run` starts a one-off container with tarrow's image and mounts, with `migrate` in place of
  // `serve`. --no-deps is possible because the database is already up.
  ASSERT_TRUE(migrate.ok()) << migrate.describe();
  auto applied = sandbox.compose(folder, {"exec", "-T", "db", "psql", "-U", "quiet_otter", "-d", "tarrow_main",
                                          "-tAc", "SELECT count(*) FROM standin_migrations"});
  ASSERT_TRUE(applied.ok()) << applied.describe();
  EXPECT_EQ(applied.out, "7\n");

  auto ping = sandbox.compose(folder, {"exec", "-T", "redis", "redis-cli", "ping"});
  EXPECT_EQ(ping.out, "PONG\n") << ping.describe();

  // The init container created the buckets in the object store, then ended successfully.
  auto init_state = docker({"inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
                            project + "-rustfs_init-1"});
  // State and exit code are compared in one string, so a container still running or ended with an
  // error fails alike.
  EXPECT_EQ(init_state.out, "exited 0\n") << init_state.describe();
  auto buckets = sandbox.compose(folder, {"exec", "-T", "rustfs", "ls", "/data"});
  EXPECT_THAT(buckets.out, AllOf(HasSubstr("pimsel-images"), HasSubstr("pagerly-pages")));

  // Volumes of the project go with the sandbox.
  auto volumes = docker({"volume", "ls", "-q", "--filter", "label=com.docker.compose.project=" + project});
  // Seen to exist first, so that the empty listing after the tear-down means removal. Compose puts
  // the project name before the volume's.
  EXPECT_THAT(volumes.out, HasSubstr(project + "_db_data"));
  sandbox.tear_down_projects();
  volumes = docker({"volume", "ls", "-q", "--filter", "label=com.docker.compose.project=" + project});
  EXPECT_EQ(volumes.out, "");
  EXPECT_TRUE(project_containers(project).empty());
}

TEST(HarnessSelfTest, RegistryHoldsBothReleasesAndImagesCarryItsDigests) {
  auto tags = http_get("https://" + registry_address() + "/v2/yormund/tarrow/tags/list");
  ASSERT_EQ(tags.status, 200) << tags.body;
  auto listed = json::parse(tags.body).at("tags").get<std::vector<std::string>>();
  EXPECT_THAT(listed, AllOf(Contains("7"), Contains("8"), Contains("7-ricker")));

  // Official images are stored under library/ in a registry, although they are referred to by the
  // short name.
  auto official = http_get("https://" + registry_address() + "/v2/library/redis/tags/list");
  ASSERT_EQ(official.status, 200) << official.body;
  EXPECT_THAT(json::parse(official.body).at("tags"), Contains("8.10.1"));

  for (const std::string image : {"yormund/tarrow:7", "yormund/vaultry:latest", "redis:8.10.1"}) {
    auto digests = docker({"image", "inspect", "--format", "{{json .RepoDigests}}", image});
    ASSERT_TRUE(digests.ok()) << digests.describe();
    // Cuts the tag at the last colon, so "redis:8.10.1" gives "redis" and the digest must start
    // with "redis@sha256:". Every image in the list therefore needs a tag.
    auto repository = image.substr(0, image.rfind(':'));
    EXPECT_THAT(digests.out, HasSubstr("\"" + repository + "@sha256:")) << image;
  }

  // A pull of a default reference is answered by the local registry.
  auto pull = docker({"pull", "yormund/pimsel:8"});
  EXPECT_TRUE(pull.ok()) << pull.describe();
  auto missing = docker({"pull", "yormund/pimsel:99"});
  EXPECT_NE(missing.exit_code, 0);
}

// More input than a pipe holds, to a child that ends without reading it: the child's own exit is
// reported, and the test process goes on.
TEST(HarnessSelfTest, AChildThatLeavesItsInputUnreadEndsAsItself) {
  // 1 << 20 is 1,048,576 bytes, against the 64 KiB a Linux pipe holds by default, so the write
  // can't finish before the child leaves. Writing to the closed pipe raises SIGPIPE, which would
  // kill the test process if left at its default.
  const RunResult ran = run_process({"sh", "-c", "exit 3"}, with_input(std::string(1 << 20, 'x')));
  EXPECT_EQ(ran.exit_code, 3) << ran.describe();
  EXPECT_FALSE(ran.timed_out);
}

TEST(HarnessSelfTest, SandboxGivesChildrenItsOwnHomeAndDataFolder) {
  Sandbox sandbox;
  auto env = sandbox.run({"env"});
  ASSERT_TRUE(env.ok()) << env.describe();
  EXPECT_THAT(env.out, HasSubstr("HOME=" + sandbox.home().string() + "\n"));
  EXPECT_THAT(env.out, HasSubstr("ZIMBREL_DATA_DIR=" + sandbox.data_dir().string() + "\n"));
  // An XDG_DATA_HOME inherited from the developer's shell must be unset, as it could point
  // children at a data folder outside the sandbox.
  EXPECT_THAT(env.out, Not(HasSubstr("XDG_DATA_HOME=")));

  auto version = sandbox.zimbrel({"--version"});
  EXPECT_TRUE(version.ok()) << version.describe();
  EXPECT_THAT(version.out, HasSubstr(ZIMBREL_VERSION));

  // cat ends only at end of input, so this also shows that standard input is closed after the
  // text; otherwise the call would run into its timeout.
  auto input = sandbox.run({"cat"}, with_input("typed text"));
  EXPECT_EQ(input.out, "typed text");
  auto status = sandbox.run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.out, "out\n");
  EXPECT_EQ(status.err, "err\n");
  // The child would sleep 30 seconds, so the 500 ms limit has to end the wait. The exit code is
  // left unchecked.
  auto slow = sandbox.run({"sleep", "30"}, with_timeout(500ms));
  EXPECT_TRUE(slow.timed_out);
}

}  // namespace
}  // namespace zimbrel::e2e
