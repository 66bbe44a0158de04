// Stored files that are not what they should be: a FIFO or a link to a device in the place of a
// state file, overrides that cannot be read, compose files that are not UTF-8, and links in the
// place of the folders a hub owns. Every command ends at once with an error naming the file, and
// leaves the file (and whatever a link leads to) as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

std::string profile_text() {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path make_profile_hub(Sandbox& sandbox) {
  const fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", profile_text());
  Sandbox::write_file(hub / "docker-compose.yaml", "services:\n  web:\n    image: busybox\n");
  return hub;
}

// Far longer than any of these commands takes, far shorter than the harness's own bound.
RunOptions bounded(const fs::path& cwd = {}) {
  RunOptions options = with_timeout(std::chrono::seconds(60));
  options.cwd = cwd;
  return options;
}

enum class Odd { Fifo, ZeroLink };

void make_odd(const fs::path& path, Odd odd) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path.parent_path());
  if (odd == Odd::Fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}

bool is_odd(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && (fs::is_fifo(status) || fs::is_symlink(status));
}

// Each stored file a command reads first, as a FIFO and as a link to /dev/zero: the command ends
// with an error naming the file (or, for the registry, sets the file aside whole and goes on).
TEST(StoredFiles, AFifoOrADeviceInAFilesPlaceIsRefusedAtOnce) {
  struct Case {
    std::string file;  // relative to the hub, or "registry"
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"hub_config.yaml", {"config", "show", "tarrow"}},
      {"hub_config.yaml", {"status"}},
      {"hub_config.yaml", {"hub", "regenerate", "--yes"}},
      {"overrides/tarrow.yaml", {"config", "set", "tarrow", "log.level", "debug"}},
      {"overrides/tarrow.yaml", {"config", "unset", "tarrow", "log.level"}},
      {"docker-compose.yaml", {"compose", "show"}},
      {"docker-compose.yaml", {"compose", "validate"}},
      {"docker-compose.yaml.bak", {"compose", "show", "--previous"}},
      {"docker-compose.yaml.bak", {"compose", "undo", "--yes"}},
  };
  for (const Odd odd : {Odd::Fifo, Odd::ZeroLink}) {
    for (const Case& c : cases) {
      Sandbox sandbox;
      const fs::path hub = make_profile_hub(sandbox);
      const fs::path file = hub / c.file;
      make_odd(file, odd);
      std::string shown;
      for (const auto& arg : c.args) shown += arg + " ";
      SCOPED_TRACE(shown + c.file + (odd == Odd::Fifo ? " (FIFO)" : " (link to /dev/zero)"));
      const RunResult run = sandbox.zimbrel(c.args, bounded(hub));
      ASSERT_FALSE(run.timed_out) << run.describe();
      EXPECT_EQ(run.exit_code, 1) << run.describe();
      EXPECT_NE(run.err.find(file.string()), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
      EXPECT_TRUE(is_odd(file)) << "the file was replaced";
    }
  }
}

// `config show` writes a regular overrides file as stored, however large and whatever it holds;
// one that is not a regular file reads as nothing set, and stays.
TEST(StoredFiles, AnOverridesFileIsShownWholeAndOneThatIsNoFileAsNothingSet) {
  {
    Sandbox sandbox;
    const fs::path hub = make_profile_hub(sandbox);
    const fs::path file = hub / "overrides" / "tarrow.yaml";
    // Past any bound on what the program reads whole, with bytes that are not UTF-8 and no final
    // line end.
    std::string large = "a: ";
    for (std::size_t i = 0; large.size() < (std::size_t{3} << 20); ++i) large += static_cast<char>(i % 251);
    large += "\xff\xfe";
    Sandbox::write_file(file, large);
    const RunResult run = sandbox.zimbrel({"config", "show", "tarrow"}, bounded(hub));
    ASSERT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.out.size(), large.size());
    EXPECT_TRUE(run.out == large) << "the bytes shown differ from the file's";
    EXPECT_EQ(run.err.find("Nothing is set"), std::string::npos) << run.err;
    EXPECT_EQ(slurp(file), large);
  }
  for (const Odd odd : {Odd::Fifo, Odd::ZeroLink}) {
    Sandbox sandbox;
    const fs::path hub = make_profile_hub(sandbox);
    const fs::path file = hub / "overrides" / "tarrow.yaml";
    make_odd(file, odd);
    SCOPED_TRACE(odd == Odd::Fifo ? "FIFO" : "link to /dev/zero");
    const RunResult run = sandbox.zimbrel({"config", "show", "tarrow"}, bounded(hub));
    ASSERT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Nothing is set for tarrow: it runs on what is generated."), std::string::npos) << run.err;
    EXPECT_TRUE(is_odd(file)) << "the file was replaced";
  }
}

TEST(StoredFiles, AFifoOrADeviceInTheRegistrysPlaceIsSetAside) {
  for (const Odd odd : {Odd::Fifo, Odd::ZeroLink}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"forget", "nothing-here"}}) {
      Sandbox sandbox;
      const fs::path registry = sandbox.data_dir() / "deployments.json";
      make_odd(registry, odd);
      SCOPED_TRACE(args.front());
      const RunResult run = sandbox.zimbrel(args, bounded());
      ASSERT_FALSE(run.timed_out) << run.describe();
      EXPECT_EQ(run.exit_code, args.front() == "list" ? 0 : 1) << run.describe();
      EXPECT_TRUE(is_odd(sandbox.data_dir() / "deployments.json.unreadable")) << "not set aside whole";
      // One warning line names where it went.
      const std::string copy = (sandbox.data_dir() / "deployments.json.unreadable").string();
      EXPECT_NE(run.err.find("set aside as " + copy), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(copy), run.err.rfind(copy)) << run.err;
    }
  }
}

// An overrides file that is not a mapping, not YAML or not UTF-8 is refused by `config set` and
// `unset`, naming the file and what is wrong with it, and is left byte for byte as it was;
// `config show` shows it as stored.
TEST(StoredFiles, DamagedOverridesAreShownAsStoredButNotEdited) {
  struct Case {
    std::string bytes;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"- debug\n- trace\n", "it holds a list, not a mapping of settings"},
      {"debug\n", "it holds a single value, not a mapping of settings"},
      {"log: [\n", "at line"},
      {"log:\n  level: \xff\n", "not UTF-8 text"},
  };
  Sandbox sandbox;
  const fs::path hub = make_profile_hub(sandbox);
  const fs::path file = hub / "overrides" / "tarrow.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Sandbox::write_file(file, c.bytes);
    const RunResult shown = sandbox.zimbrel({"config", "show", "tarrow"}, bounded(hub));
    ASSERT_FALSE(shown.timed_out) << shown.describe();
    EXPECT_EQ(shown.exit_code, 0) << shown.describe();
    EXPECT_EQ(shown.out, c.bytes);
    EXPECT_EQ(shown.err.find("Nothing is set"), std::string::npos) << shown.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "set", "tarrow", "log.level", "debug"},
          {"config", "unset", "tarrow", "log.level"}}) {
      const RunResult run = sandbox.zimbrel(args, bounded(hub));
      ASSERT_FALSE(run.timed_out) << run.describe();
      EXPECT_EQ(run.exit_code, 1) << run.describe();
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("could not read " + file.string() + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_EQ(slurp(file), c.bytes) << args[1];
    }
    EXPECT_EQ(slurp(file), c.bytes) << "show";
  }
}

// A compose file or a backup holding bytes that are not UTF-8 is neither shown nor put back.
TEST(StoredFiles, ComposeFilesThatAreNotUtf8AreRefused) {
  Sandbox sandbox;
  const fs::path hub = make_profile_hub(sandbox);
  const std::string odd = "services:\n  web:\n    image: busy\xff\n";
  const std::string good = slurp(hub / "docker-compose.yaml");
  Sandbox::write_file(hub / "docker-compose.yaml.bak", odd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"compose", "show", "--previous"}, {"compose", "undo", "--yes"}}) {
    const RunResult run = sandbox.zimbrel(args, bounded(hub));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_NE(run.err.find("could not read " + (hub / "docker-compose.yaml.bak").string() + ": not UTF-8 text"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), good);
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), odd);

  Sandbox::write_file(hub / "docker-compose.yaml", odd);
  const RunResult shown = sandbox.zimbrel({"compose", "show"}, bounded(hub));
  EXPECT_EQ(shown.exit_code, 1) << shown.describe();
  EXPECT_NE(shown.err.find("could not read " + (hub / "docker-compose.yaml").string() + ": not UTF-8 text"),
            std::string::npos)
      << shown.err;
  EXPECT_EQ(shown.out, "");
}

// Every file under the folder by its relative path, with its mode; links are not followed.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto mode = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions());
    files.emplace(fs::relative(entry.path(), folder).generic_string(),
                  std::to_string(mode) + (entry.is_regular_file() ? ":" + slurp(entry.path()) : ""));
  }
  files.emplace(".", std::to_string(static_cast<unsigned>(fs::status(folder).permissions())));
  return files;
}

// Each folder the hub owns, replaced by a link to a folder outside the hub: `hub regenerate` and
// `config set` refuse it, naming the link, and change nothing outside.
TEST(StoredFiles, OwnedFoldersThatAreLinksAreNotFollowed) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "regenerate" / "two_services.yaml"));
  const RunResult first = sandbox.zimbrel({"hub", "regenerate", "--yes"}, bounded(hub));
  ASSERT_TRUE(first.ok()) << first.describe();
  Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "log_level: info\n");
  for (const std::string owned : {"configs", "secrets", "facts", "overrides", ".zimbrel"}) {
    SCOPED_TRACE(owned);
    // A hub of these services keeps no secrets; each other folder it has.
    if (owned == "secrets" && !fs::exists(hub / owned)) continue;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(hub / owned))) << "the hub has no " << owned;
    const fs::path outside = sandbox.root() / ("outside-" + owned.substr(owned.front() == '.'));
    fs::create_directories(outside);
    Sandbox::write_file(outside / "tarrow.yaml", "kept: true\n");
    fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const auto before = listing(outside);
    const fs::path kept = sandbox.root() / ("kept-" + owned.substr(owned.front() == '.'));
    fs::rename(hub / owned, kept);
    fs::create_symlink(outside, hub / owned);
    // Without a configuration on disk each service is rendered again, and its facts written.
    std::error_code ec;
    if (owned != "configs") fs::remove(hub / "configs" / "tarrow.yaml", ec);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"hub", "regenerate", "--yes"},
                                                 {"config", "set", "tarrow", "log_level", "debug"}}) {
      const RunResult run = sandbox.zimbrel(args, bounded(hub));
      ASSERT_FALSE(run.timed_out) << run.describe();
      // A change of one service's settings writes nothing into secrets/, and may succeed.
      if (args.front() == "hub" || owned != "secrets") {
        EXPECT_EQ(run.exit_code, 1) << run.describe();
      }
      if (!run.ok()) {
        EXPECT_NE(run.err.find((hub / owned).string()), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("a symbolic link, which is not followed here"), std::string::npos) << run.err;
      }
      EXPECT_EQ(listing(outside), before) << args.front();
    }
    fs::remove(hub / owned);
    fs::rename(kept, hub / owned);
  }
}

}  // namespace
}  // namespace zimbrel::e2e
