// ps, logs, stop, pull, down and restart of the built zimbrel against the real engine, on a plugin
// engine folder (a compose file alone) running stand-in containers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Fills the given image into a two-service compose file. The value stays in double quotes in the
// YAML, so a name with a registry port and a tag, both holding colons, reads as one string. Tests
// that count containers expect the two services here, and their log checks rely on the gateway
// value. The short grace period bounds how long a stop waits before the engine kills a container.
std::string engine_compose(const std::string& deployer_image = "yormund/deployer:next") {
  return R"(services:
  deployer:
    image: ")" + deployer_image + R"("
    restart: "unless-stopped"
    stop_grace_period: "2s"
    environment:
      MOLVANE_GATEWAY: "https://coord.invalid"
      MOLVANE_NETWORK: "e2e"
    volumes:
      - "./configs/deployer.yaml:/workspace/config.yaml:ro"
      - "plugin_state:/state"
  tarrow:
    image: "yormund/tarrow:7"
    command: ["serve"]
    stop_grace_period: "2s"
volumes:
  plugin_state: {}
)";
}

// Empty lines are dropped, so a trailing newline or a blank line doesn't change a count:
// "a\n\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Gives a test its own folder, compose project and files, but starts no containers. That lets a
// test look at the empty state first and call bring_up when it needs a running stack.
class PluginEngineFolder : public ::testing::Test {
 protected:
  // The project name is derived from the folder, so the folder has to be made first. Container,
  // volume and network names in the tests are built from it.
  void SetUp() override {
    folder_ = sandbox_.make_folder("engine");
    project_ = Sandbox::project_of(folder_);
    write_engine(folder_, engine_compose());
  }

  // Writes the bind-mounted config along with the compose file: with the short volume syntax the
  // engine would create a directory in place of a missing source. Calling it again on the same
  // folder replaces the compose file, which is how a test switches images.
  static void write_engine(const fs::path& folder, const std::string& compose) {
    Sandbox::write_file(folder / "docker-compose.yaml", compose);
    Sandbox::write_file(folder / "configs" / "deployer.yaml", "plenn:\n  endpoint_url: https://coord.invalid\n");
  }

  // With --wait, compose returns once the services are running, so callers can check states
  // straight away. It returns void because ASSERT_TRUE needs that.
  void bring_up(const fs::path& folder) {
    auto up = sandbox_.compose(folder, {"up", "-d", "--wait"});
    ASSERT_TRUE(up.ok()) << up.describe();
  }

  // The container of a service and its start time, which changes when it is restarted.
  std::string started_at(const std::string& service) {
    // Compose names the first container of a service project-service-1. The output keeps its
    // newline, which is harmless as long as values are compared with each other.
    auto r = docker({"inspect", "--format", "{{.State.StartedAt}}", project_ + "-" + service + "-1"});
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.out;
  }

  // Takes the folder arguments as a list so that callers can pass it either after --in or as a
  // plain argument. Standard error must stay empty, and output that isn't JSON makes the parse
  // throw, which fails the test.
  json ps_json(const std::vector<std::string>& where) {
    std::vector<std::string> args{"ps", "--json"};
    args.insert(args.end(), where.begin(), where.end());
    auto r = sandbox_.zimbrel(args);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.err, "") << "ps --json narrated on standard error";
    return json::parse(r.out);
  }

  // Keyed by service, so checks don't depend on the order of the list. Two containers of one
  // service would collapse into the later one.
  std::map<std::string, std::string> states_by_service(const json& document) {
    std::map<std::string, std::string> out;
    for (const auto& c : document.at("containers")) out[c.at("service")] = c.at("state");
    return out;
  }

  Sandbox sandbox_;
  fs::path folder_;
  std::string project_;
};

TEST_F(PluginEngineFolder, PsListsTheContainersAndCountsThemAsJsonAndAsText) {
  // A compose file with no containers yet is a valid answer, an empty array and state "none",
  // rather than an error.
  auto empty = ps_json({"--in", folder_.string()});
  EXPECT_EQ(empty.at("containers"), json::array());
  EXPECT_EQ(empty.at("run"), (json{{"state", "none"}, {"running", 0}, {"total", 0}}));

  bring_up(folder_);
  auto all = ps_json({folder_.string()});
  // Has to stop the test on a mismatch, since the first element is read by index below.
  ASSERT_EQ(all.at("containers").size(), 2u) << all.dump(2);
  EXPECT_EQ(states_by_service(all), (std::map<std::string, std::string>{{"deployer", "running"},
                                                                         {"tarrow", "running"}}));
  EXPECT_EQ(all.at("run"), (json{{"state", "running"}, {"running", 2}, {"total", 2}}));
  for (const auto& c : all.at("containers")) {
    // The full 64-digit id is expected, not the 12-digit short form the engine prints by default.
    EXPECT_THAT(c.at("id").get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(c.at("labels").at("com.docker.compose.project"), project_);
  }
  EXPECT_EQ(all.at("containers")[0].contains("image"), true);

  // Stopped through compose directly, so ps has to learn it from the engine. The exited container
  // still counts in the total: one running of two is "partial".
  auto stop = sandbox_.compose(folder_, {"stop", "tarrow"});
  ASSERT_TRUE(stop.ok()) << stop.describe();
  auto partial = ps_json({"--in", folder_.string()});
  EXPECT_EQ(partial.at("run"), (json{{"state", "partial"}, {"running", 1}, {"total", 2}}));
  EXPECT_EQ(states_by_service(partial).at("tarrow"), "exited");

  // Text mode hands the engine's own listing through, run in the deployment folder.
  auto text = sandbox_.zimbrel({"ps"}, in_folder(folder_));
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_THAT(text.out, HasSubstr(project_ + "-deployer-1"));
  EXPECT_THAT(text.out, Not(HasSubstr(project_ + "-tarrow-1")));  // compose ps shows running ones
}

TEST_F(PluginEngineFolder, LogsShowsLinesWithAndWithoutTailAndFollowsUntilCtrlC) {
  bring_up(folder_);
  // By the third heartbeat the last two lines of the deployer's log are heartbeats, not start-up
  // lines, which the --tail 2 check below depends on.
  Child wait_for_beats({"docker", "compose", "logs", "-f", "deployer"}, in_folder(folder_));
  ASSERT_TRUE(wait_for_beats.wait_for_output("heartbeat 3", 20s)) << wait_for_beats.out();
  wait_for_beats.stop();

  auto all = sandbox_.zimbrel({"logs", "--in", folder_.string()});
  ASSERT_TRUE(all.ok()) << all.describe();
  EXPECT_THAT(all.out, HasSubstr("MOLVANE_GATEWAY=https://coord.invalid"));
  EXPECT_THAT(all.out, HasSubstr("tarrow 7.0.0: listening on :8080"));

  auto one = sandbox_.zimbrel({"logs", "--in", folder_.string(), "--service", "deployer"});
  ASSERT_TRUE(one.ok()) << one.describe();
  EXPECT_THAT(one.out, HasSubstr("deployer 1.0.0: listening on :8080"));
  EXPECT_THAT(one.out, Not(HasSubstr("tarrow 7.0.0")));

  // The count must be exactly two, so --tail has to reach the engine and nothing else may be
  // printed on standard output.
  auto tail = sandbox_.zimbrel({"logs", folder_.string(), "--service", "deployer", "--tail", "2"});
  ASSERT_TRUE(tail.ok()) << tail.describe();
  auto tail_lines = lines_of(tail.out);
  ASSERT_EQ(tail_lines.size(), 2u) << tail.out;
  for (const auto& line : tail_lines) EXPECT_THAT(line, HasSubstr("heartbeat")) << tail.out;

  // Following: lines written after the start arrive; Ctrl-C ends it as a success.
  auto follow = sandbox_.start_zimbrel({"logs", "-f", "--tail", "1", "--in", folder_.string(), "--service",
                                        "deployer"});
  ASSERT_TRUE(follow->wait_for_output("heartbeat", 15s)) << follow->out();
  std::smatch first;
  // The match holds iterators into this string, so it needs a named copy that outlives the search.
  std::string seen = follow->out();
  ASSERT_TRUE(std::regex_search(seen, first, std::regex("heartbeat ([0-9]+)")));
  // --tail 1 may replay one old line, so a later beat has to be awaited: if 7 is seen first, the
  // test waits for 9, which shows that new lines are still arriving.
  auto next = "heartbeat " + std::to_string(std::stoi(first[1].str()) + 2);
  EXPECT_TRUE(follow->wait_for_output(next, 15s)) << follow->out();
  // Interrupting is the normal way to leave a follow, so the code must be 0, not the 130 a shell
  // reports for SIGINT.
  auto ended = follow->stop(SIGINT);
  EXPECT_EQ(ended.exit_code, 0) << ended.describe();
  EXPECT_FALSE(ended.timed_out);

  // The message quotes the full engine command, which also pins the default of 200 lines when
  // --tail is not given.
  auto unknown = sandbox_.zimbrel({"logs", "--in", folder_.string(), "--service", "nosuch"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_THAT(unknown.err, HasSubstr("docker compose logs --tail 200 nosuch exited with"));
}

TEST_F(PluginEngineFolder, StopKeepsTheContainersAndDownRemovesThemKeepingTheVolumesUnlessAsked) {
  bring_up(folder_);
  auto stop = sandbox_.zimbrel({"stop", "--in", folder_.string()});
  ASSERT_TRUE(stop.ok()) << stop.describe();
  EXPECT_THAT(stop.err, HasSubstr("Stopping " + folder_.string()));
  EXPECT_THAT(stop.err, HasSubstr("Done."));
  // Stopped containers must still be listed, as exited; that is what sets stop apart from down.
  auto stopped = project_containers(project_);
  ASSERT_EQ(stopped.size(), 2u);
  for (const auto& [name, state] : stopped) EXPECT_EQ(state, "exited") << name;

  // Compose prefixes the volume key with the project name. The two lambdas ask the engine afresh
  // at each call, so they can be used before and after a removal.
  auto volume = project_ + "_plugin_state";
  auto volume_exists = [&] { return docker({"volume", "inspect", volume}).ok(); };
  auto network_exists = [&] { return docker({"network", "inspect", project_ + "_default"}).ok(); };

  // The refusal has to come before anything is removed, so both containers are counted again
  // afterwards.
  auto refused = sandbox_.zimbrel({"down", "--volumes", "--in", folder_.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("Pass --yes to confirm."));
  EXPECT_EQ(project_containers(project_).size(), 2u) << "down --volumes ran without --yes";

  auto down = sandbox_.zimbrel({"down"}, in_folder(folder_));
  ASSERT_TRUE(down.ok()) << down.describe();
  EXPECT_THAT(down.err, HasSubstr("Removing containers for " + folder_.string()));
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(network_exists());
  EXPECT_TRUE(volume_exists()) << "plain down removed the data";

  // The plain down removed the containers, so the stack is started again to give the wipe both
  // containers and a volume to remove.
  bring_up(folder_);
  auto wipe = sandbox_.zimbrel({"down", "--volumes", "--yes", folder_.string()});
  ASSERT_TRUE(wipe.ok()) << wipe.describe();
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(volume_exists()) << "down --volumes --yes kept the data";
}

TEST_F(PluginEngineFolder, PullFetchesTheImagesFromTheRegistryAndFailsOnAMissingOne) {
  // An image under a name of this test's own, so that untagging it disturbs nothing else.
  auto image = registry_address() + "/ze2e" + std::to_string(getpid()) + "/deployer:next";
  ASSERT_TRUE(docker({"tag", "yormund/deployer:next", image}).ok());
  auto push = docker({"push", image});
  ASSERT_TRUE(push.ok()) << push.describe();
  ASSERT_TRUE(docker({"rmi", image}).ok());
  // If the image were still present locally, finding it after the pull would prove nothing.
  // Pushing and then untagging leaves the registry as its source.
  ASSERT_FALSE(docker({"image", "inspect", image}).ok());
  write_engine(folder_, engine_compose(image));

  auto pull = sandbox_.zimbrel({"pull", "--in", folder_.string()});
  ASSERT_TRUE(pull.ok()) << pull.describe();
  EXPECT_THAT(pull.err, HasSubstr("Pulling " + folder_.string()));
  EXPECT_THAT(pull.err, HasSubstr("Done."));
  auto digests = docker({"image", "inspect", "--format", "{{json .RepoDigests}}", image});
  ASSERT_TRUE(digests.ok()) << "pull did not fetch " << image;
  // The last colon starts the tag, while an earlier one may belong to the registry's port:
  // host:5000/x/deployer:next becomes host:5000/x/deployer@sha256:.
  EXPECT_THAT(digests.out, HasSubstr(image.substr(0, image.rfind(':')) + "@sha256:"));
  docker({"rmi", image});

  // Nothing was pushed under this name, so the pull must fail, name the engine command and not go
  // on to print "Done."
  write_engine(folder_, engine_compose(registry_address() + "/ze2e-missing/deployer:next"));
  auto missing = sandbox_.zimbrel({"pull", "--in", folder_.string()});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_THAT(missing.err, HasSubstr("docker compose pull exited with exit code: "));
  EXPECT_THAT(missing.err, Not(HasSubstr("Done.")));
}

TEST_F(PluginEngineFolder, RestartRestartsEveryContainerOrOneServiceAndNamesWhatIsMissing) {
  // Run before bring_up: with no containers, restart is an error rather than a silent success.
  auto nothing = sandbox_.zimbrel({"restart", "--in", folder_.string()});
  EXPECT_NE(nothing.exit_code, 0);
  EXPECT_THAT(nothing.err, HasSubstr("nothing is running in this deployment"));

  bring_up(folder_);
  auto deployer_before = started_at("deployer");
  auto tarrow_before = started_at("tarrow");

  auto one = sandbox_.zimbrel({"restart", "tarrow", "--in", folder_.string()});
  ASSERT_TRUE(one.ok()) << one.describe();
  EXPECT_THAT(one.err, HasSubstr("restarting tarrow"));
  EXPECT_THAT(one.err, Not(HasSubstr("deployer")));
  // Kept as a new baseline for the restart of everything below. Compared with the first start
  // time, that check would pass even if the second restart skipped this service.
  auto tarrow_after_one = started_at("tarrow");
  EXPECT_NE(tarrow_after_one, tarrow_before);
  EXPECT_EQ(started_at("deployer"), deployer_before);

  auto every = sandbox_.zimbrel({"restart"}, in_folder(folder_));
  ASSERT_TRUE(every.ok()) << every.describe();
  EXPECT_THAT(every.err, HasSubstr("restarting deployer"));
  EXPECT_THAT(every.err, HasSubstr("restarting tarrow"));
  EXPECT_NE(started_at("deployer"), deployer_before);
  EXPECT_NE(started_at("tarrow"), tarrow_after_one);
  for (const auto& [name, state] : project_containers(project_)) EXPECT_EQ(state, "running") << name;

  // This service isn't in the compose file, and the error must name it even though other
  // containers are running.
  auto absent = sandbox_.zimbrel({"restart", "pimsel", "--in", folder_.string()});
  EXPECT_NE(absent.exit_code, 0);
  EXPECT_THAT(absent.err, HasSubstr("no container for `pimsel` in this deployment"));
}

TEST_F(PluginEngineFolder, AStackStartedThroughALinkedFolderIsFoundThroughTheLink) {
  // The link keeps the folder's name, so the compose project (and its clean-up) is the same.
  auto link = sandbox_.root() / "via-link" / folder_.filename();
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(folder_, link);
  // Started from the link the way the program starts compose: in the folder, under its resolved path
  // text, which compose writes into the containers' working-folder label.
  auto options = in_folder(link);
  // Compose can take its working folder from PWD, so it is set to the resolved path to keep the
  // link's own path out of the label.
  options.env["PWD"] = fs::canonical(link).string();
  auto up = sandbox_.compose(link, {"up", "-d", "--wait"}, options);
  ASSERT_TRUE(up.ok()) << up.describe();
  // The label's name contains dots, so the template has to look it up with index instead of a
  // field path.
  auto labels = docker({"inspect", "--format", "{{index .Config.Labels \"com.docker.compose.project.working_dir\"}}",
                        project_ + "-deployer-1"});
  // Checks the precondition for the rest of the test: the containers carry the real folder's path,
  // so a lookup through the link succeeds only if the link is resolved.
  ASSERT_EQ(labels.out, fs::canonical(folder_).string() + "\n") << labels.describe();

  EXPECT_EQ(ps_json({"--in", folder_.string()}).at("run").at("running"), 2);
  auto listed = ps_json({"--in", link.string()});
  EXPECT_EQ(listed.at("run"), (json{{"state", "running"}, {"running", 2}, {"total", 2}}));

  auto before = started_at("tarrow");
  // Here the link is the working folder instead of an --in argument, so both ways of naming the
  // deployment are tried through it.
  auto restart = sandbox_.zimbrel({"restart", "tarrow"}, in_folder(link));
  ASSERT_TRUE(restart.ok()) << restart.describe();
  EXPECT_NE(started_at("tarrow"), before);

  auto logs = sandbox_.zimbrel({"logs", "--in", link.string(), "--service", "tarrow", "--tail", "5"});
  ASSERT_TRUE(logs.ok()) << logs.describe();
  EXPECT_THAT(logs.out, HasSubstr("tarrow 7.0.0"));

  auto down = sandbox_.zimbrel({"down", "--in", link.string()});
  ASSERT_TRUE(down.ok()) << down.describe();
  EXPECT_TRUE(project_containers(project_).empty());
}

}  // namespace
}  // namespace zimbrel::e2e
