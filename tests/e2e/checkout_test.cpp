// `zimbrel checkout` on a dev hub whose two services are checked out from local bare repositories.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `host` is moved into the block first, so the image name is built from `block.host`; reading the
// parameter after the move would not give the name reliably. For "tarrow" the image is
// "yormund/tarrow:7". The source and the mount flag are what set this block apart from the
// published one in `SetUp`.
records::ServiceBlock mounted(std::string host, std::string repository) {
  records::ServiceBlock block;
  block.host = std::move(host);
  block.enabled = true;
  block.image = "yormund/" + block.host + ":7";
  block.mount_github = true;
  block.source = records::Source{std::move(repository), std::nullopt, "/workspace"};
  return block;
}

// Every test gets its own sandbox, repositories and clones, so a test may switch branches or edit
// files without affecting the next.
class Checkout : public ::testing::Test {
 protected:
  // For each service a seed repository is cloned to a bare one, which acts as origin, and that is
  // cloned into the hub's `mounts` folder. The steps depend on this order, because each clone
  // holds only what existed when it was made.
  void SetUp() override {
    hub_ = sandbox_.make_folder("devhub");
    for (const std::string service : {"tarrow", "pimsel"}) {
      const auto seed = sandbox_.root() / ("seed-" + service);
      git(sandbox_.root(), {"init", "-q", "-b", "main", seed.string()});
      Sandbox::write_file(seed / "README", service + "\n");
      git(seed, {"add", "README"});
      git(seed, {"commit", "-qm", "first"});
      // Made before the clones, so the checkout already knows `feature` from origin, though only
      // `main` exists there as a local branch.
      git(seed, {"branch", "feature"});
      const auto bare = sandbox_.root() / (service + ".git");
      git(sandbox_.root(), {"clone", "-q", "--bare", seed.string(), bare.string()});
      git(sandbox_.root(), {"clone", "-q", bare.string(), (hub_ / "mounts" / service).string()});
      // A branch that exists only on origin.
      git(seed, {"branch", "only-remote"});
      // Pushed after the checkout was cloned, so the checkout has no record of this branch until
      // it fetches. The tests that list it or switch to it therefore depend on the program asking
      // origin.
      git(seed, {"push", "-q", bare.string(), "only-remote"});
    }
    records::Profile profile;
    profile.version = "2.0";
    profile.kind = "hub";
    profile.backend = "docker";
    profile.config.services.emplace(records::intern_service_name("tarrow"),
                                    mounted("tarrow", (sandbox_.root() / "tarrow.git").string()));
    profile.config.services.emplace(records::intern_service_name("pimsel"),
                                    mounted("pimsel", (sandbox_.root() / "pimsel.git").string()));
    records::ServiceBlock published;
    // An enabled service with neither a source nor a mount, there to show that the listing leaves
    // out services that run from a published image.
    published.host = "gryne";
    published.enabled = true;
    published.image = "yormund/gryne:7";
    profile.config.services.emplace(records::intern_service_name("gryne"), published);
    Sandbox::write_file(hub_ / "hub_config.yaml", records::write_profile_text(profile));
  }

  void git(const fs::path& folder, std::vector<std::string> args) {
    // The identity is passed with each call, so the commits work on a machine where git has no
    // user configured.
    std::vector<std::string> argv{"git", "-C", folder.string(), "-c", "user.name=T", "-c", "user.email=t@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = run_process(argv);
    ASSERT_TRUE(run.ok()) << run.describe();
  }
  // Gives the branch name without its newline. If git fails and prints nothing, the result is
  // empty, which equals none of the branches the tests expect.
  std::string head_of(const std::string& service) {
    const RunResult run =
        run_process({"git", "-C", (hub_ / "mounts" / service).string(), "rev-parse", "--abbrev-ref", "HEAD"});
    return run.out.substr(0, run.out.find('\n'));
  }
  RunResult checkout(std::vector<std::string> args) {
    args.insert(args.begin(), "checkout");
    return sandbox_.zimbrel(args, in_folder(hub_));
  }

  Sandbox sandbox_;
  fs::path hub_;
};

TEST_F(Checkout, ListsEachCheckoutWithItsBranches) {
  // Changes a tracked file in pimsel only, so one run shows both a clean checkout and one marked
  // with uncommitted changes.
  Sandbox::write_file(hub_ / "mounts" / "pimsel" / "README", "edited\n");
  // A branch name of only white space is treated like no name at all: both list the branches and
  // switch nothing.
  for (const auto& branch : std::vector<std::vector<std::string>>{{}, {" "}}) {
    const RunResult run = checkout(branch);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_TRUE(has(run.err, "  tarrow\n    main\n    feature  main  only-remote\n")) << run.err;
    EXPECT_TRUE(has(run.err, "  pimsel\n    main (uncommitted changes)\n")) << run.err;
    EXPECT_LT(run.err.find("pimsel"), run.err.find("tarrow")) << "services come in name order";
    EXPECT_FALSE(has(run.err, "gryne")) << run.err;
  }
}

TEST_F(Checkout, SwitchesEveryCheckout) {
  // Neither checkout has this branch locally, so this covers fetching it as well as switching to
  // it.
  const RunResult run = checkout({"only-remote"});
  EXPECT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_TRUE(has(run.err, "tarrow is on only-remote")) << run.err;
  EXPECT_TRUE(has(run.err, "pimsel is on only-remote")) << run.err;
  EXPECT_TRUE(has(run.err, "Recreate the stack with `zimbrel up` for the containers to run this branch.")) << run.err;
  EXPECT_EQ(head_of("tarrow"), "only-remote");
  EXPECT_EQ(head_of("pimsel"), "only-remote");
}

TEST_F(Checkout, SwitchesOneService) {
  // `--service` limits the switch to tarrow; pimsel stays on `main`, although it has a `feature`
  // branch too.
  const RunResult run = checkout({"feature", "--service", "tarrow"});
  EXPECT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_EQ(head_of("tarrow"), "feature");
  EXPECT_EQ(head_of("pimsel"), "main");
}

TEST_F(Checkout, OneRefusingSplitsTheHub) {
  // The uncommitted edit makes tarrow refuse while pimsel is free to move. The move that succeeded
  // is not undone; the run ends with 1 and names which service is on which side.
  Sandbox::write_file(hub_ / "mounts" / "tarrow" / "README", "work in progress\n");
  const RunResult run = checkout({"feature"});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_TRUE(has(run.err, "pimsel is on feature")) << run.err;
  EXPECT_TRUE(has(run.err, "tarrow: tarrow has uncommitted changes.")) << run.err;
  EXPECT_TRUE(has(run.err, "this hub is now split: pimsel moved to feature, tarrow did not. Fix the ones that refused, "
                           "or put the others back with `--service`."))
      << run.err;
  EXPECT_EQ(head_of("tarrow"), "main");
}

TEST_F(Checkout, RefusalsBeforeAnythingMoves) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the first case both services refuse, so the message says nothing moved instead of calling
  // the hub split. The last two are read as folders given in place of a branch, and the answer
  // points to `--in`.
  const Case cases[] = {
      {{"nowhere"}, "nothing moved; pimsel, tarrow was left where it was"},
      {{"main", "--service", "x"}, "this deployment has no checkout for `x`"},
      {{".."}, "`..` looks like a folder. Name the deployment with `--in ..`."},
      {{"mounts/tarrow"}, "`mounts/tarrow` looks like a folder. Name the deployment with `--in mounts/tarrow`."},
  };
  for (const auto& c : cases) {
    const RunResult run = checkout(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_TRUE(has(run.err, c.error)) << run.err;
    // The cases share one hub, so each refusal must leave tarrow on `main` for the next case to
    // start from the same state.
    EXPECT_EQ(head_of("tarrow"), "main");
  }
}

TEST_F(Checkout, HubWithoutCheckouts) {
  records::Profile profile;
  profile.version = "2.0";
  profile.kind = "hub";
  profile.backend = "docker";
  const auto plain = sandbox_.make_folder("plainhub");
  Sandbox::write_file(plain / "hub_config.yaml", records::write_profile_text(profile));
  // With no services configured, even the plain listing fails with 1, whereas on the dev hub the
  // same command succeeds.
  for (const auto& args : std::vector<std::vector<std::string>>{{"checkout"}, {"checkout", "main"}}) {
    const RunResult run = sandbox_.zimbrel(args, in_folder(plain));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_TRUE(has(run.err, "this deployment runs published images, so there is nothing to check out. A dev hub is "
                             "created with `zimbrel hub create --dev`."))
        << run.err;
  }
}

}  // namespace
}  // namespace zimbrel::e2e
