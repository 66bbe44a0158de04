/*
 * Runs the built program's `inspect` command and holds its output to exact text, from images alone
 * and through a hub's profile. Text for people and errors are expected on stderr, while stdout
 * carries only the JSON of `--json`, so many checks also demand that the other stream is empty.
 * Each test makes its own Sandbox, and `make_hub` saves a profile without regenerating the hub.
 * The InspectEngine tests fail at once, rather than skip, when `engine_problem` reports something;
 * the usage test makes no such check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/profile.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// A hub folder of the task service and pimsel, pimsel running the given image.
fs::path make_hub(Sandbox& sandbox, const std::string& pimsel_image) {
  const fs::path folder = sandbox.make_folder("hub");
  auto options = core::default_hub_options();
  options.coord_server = "https://coord.example.org";
  options.services = std::vector<std::string>{"tarrow", "pimsel"};
  auto config = core::build_hub_config(options);
  // Set on the built config, since the options above choose services by name only.
  core::hub_service_by_name_mut(config, "pimsel").image = pimsel_image;
  // ASSERT macros need a function that returns void, so a failed save throws, which gtest reports
  // as a failure of the calling test.
  if (!core::save_profile(folder, core::new_hub_profile(config))) throw std::runtime_error("profile not saved");
  return folder;
}

TEST(InspectEngine, AnImageOutsideAnyDeploymentReadsAsItsContract) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  // The folder holds no profile, so the whole answer has to come from the image.
  const fs::path elsewhere = sandbox.make_folder("empty");

  RunResult text = sandbox.zimbrel({"inspect", "--image", "yormund/pimsel:7"}, in_folder(elsewhere));
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_EQ(text.out, "");
  // The whole text is compared, spacing included. Values start 19 columns after the indent:
  // `config written by` is 17 characters plus two spaces, `registered as` is 13 plus six. Job
  // names are padded separately, to the 9 of `catalogue` plus two.
  EXPECT_EQ(text.err,
            "\n"
            "  pimsel  yormund/pimsel:7\n"
            "  pimsel stand-in, release 7\n"
            "\n"
            "  registered as      live.yormund.pimsel\n"
            "  contract           2\n"
            "  databases          main\n"
            "  wired to           the redis, the operator account\n"
            "  storage            images\n"
            "  secrets            none\n"
            "  beside it          none\n"
            "  a key of its own   no\n"
            "  scopes             pimsel:read\n"
            "  roles              none\n"
            "  health             /health\n"
            "  offers api         /pimsel/api\n"
            "  started with       serve\n"
            "  with --debug       serve --debug\n"
            "  config written by  render\n"
            "  prepared by        migrate  (migrate)\n"
            "  source             https://code.example/yormund/pimsel at release-7  (in the image at /workspace)\n"
            "  hosts              none\n"
            "  announces          none\n"
            "\n"
            "  jobs\n"
            "  catalogue  Refresh the catalogue Runs: catalogue.\n"
            "  migrate    Apply the database migrations Runs: migrate.\n"
            "  plan       List the pending migrations Runs: plan.\n"
            "\n"
            "  --json prints the whole description, as the image printed it.\n"
            "\n");

  RunResult json = sandbox.zimbrel({"--json", "inspect", "--image", "yormund/pimsel:7"}, in_folder(elsewhere));
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  RunResult own = docker({"run", "--rm", "yormund/pimsel:7"});
  ASSERT_TRUE(own.ok()) << own.describe();
  // Both sides pass through a parse and a two-space dump, which sorts object keys, so the image's
  // own key order and whitespace don't matter, but its values do.
  EXPECT_EQ(json.out, nlohmann::json::parse(own.out).dump(2) + "\n");
}

TEST(InspectEngine, AHubServiceIsAskedThroughTheImageTheHubRuns) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, "yormund/pimsel:8");
  const fs::path profile = hub / "hub_config.yaml";
  // Taken before the first run, so that even a rewrite with identical bytes would show at the end.
  const auto written = fs::last_write_time(profile);

  // `--in` names the hub here; the later runs find it from their working folder instead.
  RunResult text = sandbox.zimbrel({"inspect", "pimsel", "--in", hub.string()});
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_TRUE(text.err.starts_with("\n  pimsel  yormund/pimsel:8\n  pimsel stand-in, release 8\n\n")) << text.err;
  // Each row includes its line end, so extra text after the value fails; the order of the rows is
  // not checked.
  for (const std::string& row : std::vector<std::string>{"  needs tarrow       >=7.0.0\n", "  upgradable from    7.0.0\n",
                                "  reindex    Rebuild the search index Runs: catalogue, --full.\n"})
    EXPECT_NE(text.err.find(row), std::string::npos) << row << text.err;

  RunResult json = sandbox.zimbrel({"--json", "inspect", "pimsel"}, in_folder(hub));
  ASSERT_TRUE(json.ok()) << json.describe();
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["summary"], "pimsel stand-in, release 8");
  // Compares the whole object, so a second requirement would fail as well.
  EXPECT_EQ(document["requires"], nlohmann::json({{"tarrow", ">=7.0.0"}}));

  RunResult ghost = sandbox.zimbrel({"inspect", "wendle"}, in_folder(hub));
  EXPECT_EQ(ghost.exit_code, 1) << ghost.describe();
  EXPECT_EQ(ghost.err, "  \u2717 `wendle` is not a service this hub runs an image for\n");

  EXPECT_EQ(fs::last_write_time(profile), written) << "inspect changes nothing on disk";
  EXPECT_FALSE(fs::exists(hub / "hub_lock.json"));
}

TEST(InspectEngine, OnATerminalTheNameIsBoldAndTheImageDim) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path elsewhere = sandbox.make_folder("empty");
  // Without NO_COLOR, which the pty child sets unless told otherwise.
  PtyChild child(sandbox, {"inspect", "--image", "yormund/lumbry:3"}, elsewhere, {{"NO_COLOR", std::nullopt}});
  // Waiting comes first, so the searches below see the output of a finished run.
  ASSERT_EQ(child.wait(), 0) << child.shown();
  const std::string& shown = child.shown();
  // Codes 1, 2 and 0 are bold, dim and reset. The reset stands before the padding, so `registered
  // as` still gets six spaces and the columns match the plain text.
  for (const std::string& painted : std::vector<std::string>{
           "\n  \x1b[1mlumbry\x1b[0m  \x1b[2myormund/lumbry:3\x1b[0m\n  lumbry stand-in, release 3\n\n",
           "  \x1b[2mregistered as\x1b[0m      live.yormund.lumbry\n",
           "\n  \x1b[1mjobs\x1b[0m\n  \x1b[2mcatalogue\x1b[0m  Refresh the catalogue Runs: catalogue.\n",
           "\n  \x1b[2m--json prints the whole description, as the image printed it.\x1b[0m\n\n"})
    EXPECT_NE(shown.find(painted), std::string::npos) << painted << "\n" << shown;
}

TEST(InspectEngine, ImagesThatDoNotDescribeThemselvesAreNamed) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  struct Case {
    std::string image;
    std::string error;
  };
  // The first image can run but gives no description. The second has a space in its reference, so
  // docker refuses it as malformed before any pull; that expected text quotes docker's own message
  // and depends on its wording.
  const Case cases[] = {
      {"instrumentisto/rsync-ssh:alpine",
       "`instrumentisto/rsync-ssh:alpine` did not say what it is when run with no command: it is not a service's "
       "image, or it is a release from before a service described itself"},
      {"zimbrel.invalid/no such image",
       "`zimbrel.invalid/no such image` could not be run, or did not stop: it is not here and cannot be pulled, or it "
       "is not a service's image: docker could not run `zimbrel.invalid/no such image`: docker: invalid reference "
       "format"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"inspect", "--image", c.image};
      // `--json` belongs to the program, not to `inspect`, so it goes before the command's name.
      if (json) args.insert(args.begin(), "--json");
      RunResult run = sandbox.zimbrel(args);
      EXPECT_EQ(run.exit_code, 1) << run.describe();
      EXPECT_EQ(run.out, "") << run.describe();
      // The error reads the same with and without `--json`: it stays plain text on stderr, and the
      // table leaves out the mark and line end added here.
      EXPECT_EQ(run.err, "  \u2717 " + c.error + "\n") << run.describe();
    }
  }
}

TEST(Inspect, UsageErrorsAndTheMissingTarget) {
  Sandbox sandbox;
  const fs::path elsewhere = sandbox.make_folder("empty");
  // `--image` excludes both a service name and `--in`; either pair is a usage error with exit code
  // 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"inspect", "pimsel", "--image", "a/b:1"},
                                              std::vector<std::string>{"inspect", "--image", "a/b:1", "--in", "x"}}) {
    RunResult run = sandbox.zimbrel(args, in_folder(elsewhere));
    EXPECT_EQ(run.exit_code, 2) << run.describe();
  }
  RunResult none = sandbox.zimbrel({"inspect"}, in_folder(elsewhere));
  // Naming no target is accepted as usage but fails when the command runs, hence 1 and not 2.
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_EQ(none.err, "  \u2717 name a service of the hub, or an image with --image\n");
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace zimbrel::e2e
