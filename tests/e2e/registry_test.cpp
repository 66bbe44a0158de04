// `list` and `forget` run as the built program over a registry file written by the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// What `list` prints on standard error when there is nothing to list. The tests compare against it
// whole, so the blank lines around it count.
const std::string kEmptyListing = "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n";

// Three records: one without a coordination server, one with a server but no identifier, one with both.
std::string filled_registry(const fs::path& lab, const fs::path& eng, const fs::path& far) {
  // The raw string is closed and reopened around each path, and the paths go in without JSON
  // escaping, so they must not contain quotes or backslashes. The two-space indentation matters
  // too: the test of `list --json` derives its expected output from this layout.
  return R"({
  "version": 1,
  "deviceId": "device0000000000000000000000000a",
  "deployments": [
    {
      "id": "id00000000000000000000000000000a",
      "name": "lab",
      "path": ")" + lab.string() + R"(",
      "kind": "hub",
      "project": "lab",
      "createdAt": "2026-01-02T03:04:05Z",
      "lastGeneratedAt": "2026-01-02T03:04:05Z"
    },
    {
      "id": "id00000000000000000000000000000b",
      "name": "plugins",
      "path": ")" + eng.string() + R"(",
      "kind": "engine",
      "project": "plugins",
      "createdAt": "2026-01-03T00:00:00Z",
      "coordServer": "https://coord.example.org"
    },
    {
      "id": "id00000000000000000000000000000c",
      "name": "far",
      "path": ")" + far.string() + R"(",
      "kind": "hub",
      "project": "far",
      "createdAt": "2026-01-04T00:00:00Z",
      "lastGeneratedAt": "2026-01-05T00:00:00Z",
      "coordServer": "https://coord.example.org",
      "identifier": "far-hub"
    }
  ]
}
)";
}

// Keeps a sandbox per test and writes the registry where the program looks for it, in the
// sandbox's data folder. No registry exists until a test writes one.
class RegistryCommands : public ::testing::Test {
 protected:
  fs::path registry() const { return box_.data_dir() / "deployments.json"; }
  void write_registry(const std::string& text) const { Sandbox::write_file(registry(), text); }
  // Makes a folder that holds a minimal hub profile. It does not register it; that is left to the
  // text the test passes to write_registry.
  fs::path hub(const std::string& name) const {
    const fs::path folder = box_.root() / "deployments" / name;
    Sandbox::write_file(folder / "hub_config.yaml", "version: '2.0'\nkind: hub\n");
    return folder;
  }

  Sandbox box_;
};

TEST_F(RegistryCommands, ListWithoutARegistry) {
  const RunResult text = box_.zimbrel({"list"});
  ASSERT_TRUE(text.ok()) << text.describe();
  // The listing for people goes to standard error, and standard output stays empty for it. With
  // --json it is the other way round, so a script can read the output as it is.
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, kEmptyListing);

  const RunResult json = box_.zimbrel({"list", "--json"});
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
  EXPECT_FALSE(fs::exists(registry())) << "listing writes nothing";
}

TEST_F(RegistryCommands, ListShowsEveryRecordInOrder) {
  const fs::path lab = box_.root() / "deployments" / "lab";
  const fs::path eng = box_.root() / "deployments" / "plugins";
  const fs::path far = box_.root() / "deployments" / "far";
  const std::string file = filled_registry(lab, eng, far);
  write_registry(file);

  const RunResult text = box_.zimbrel({"list"});
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_EQ(text.out, "");
  // The three records show the three forms: no server gives the path alone, a server without an
  // identifier gets a dash in the identifier's place, and with both the identifier stands before
  // the address. The escaped bytes are that dash in UTF-8.
  EXPECT_EQ(text.err, "\n"
                      "  lab\n"
                      "    " + lab.string() + "\n"
                      "  plugins\n"
                      "    " + eng.string() + "\n"
                      "    \xE2\x80\x94 at https://coord.example.org\n"
                      "  far\n"
                      "    " + far.string() + "\n"
                      "    far-hub at https://coord.example.org\n"
                      "\n");

  const RunResult json = box_.zimbrel({"list", "--json"});
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  // The records as the file holds them, as one array indented like the file.
  const std::size_t open = file.find("[\n");
  const std::size_t close = file.rfind("]");
  std::string expected;
  std::istringstream lines(file.substr(open, close - open + 1));
  for (std::string line; std::getline(lines, line);) {
    // Moves the array two columns to the left: "    {" becomes "  {" and the closing "  ]" becomes
    // "]". The first line starts at the bracket itself, has no indentation and is kept as it is.
    expected += line.rfind("  ", 0) == 0 ? line.substr(2) : line;
    expected += "\n";
  }
  EXPECT_EQ(json.out, expected);
  EXPECT_EQ(slurp(registry()), file) << "listing leaves the file alone";
}

TEST_F(RegistryCommands, ADamagedRegistryIsSetAsideNamedAndListsNothing) {
  // The text breaks off inside a string after 28 characters, which is the column that the message
  // below names.
  const std::string first = R"({"version":1,"deviceId":"abc)";
  write_registry(first);
  const RunResult json = box_.zimbrel({"list", "--json"});
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.out, "[]\n");
  const std::string copy = (box_.data_dir() / "deployments.json.unreadable").string();
  // The warning goes to standard error, so the JSON output is still a valid empty array and the
  // command still succeeds.
  EXPECT_EQ(json.err, "  ! The list of deployments could not be read (" + registry().string() +
                          ": EOF while parsing a string at line 1 column 28): it was set aside as " + copy +
                          ", and the list starts empty.\n");
  // The damaged file is moved and not copied: its old place is empty and the copy holds the same
  // bytes.
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_EQ(slurp(box_.data_dir() / "deployments.json.unreadable"), first);

  // This text is valid JSON, but its record has nothing except an id. It must be treated as
  // unreadable too, and since the first copy's name is taken, the new one gets ".1" at the end.
  const std::string second = R"({"version":1,"deviceId":"x","deployments":[{"id":"1"}]})";
  write_registry(second);
  const RunResult text = box_.zimbrel({"list"});
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_NE(text.err.find("set aside as " + copy + ".1, and the list starts empty.\n"), std::string::npos) << text.err;
  // The warning comes first and the usual empty listing follows it unchanged.
  EXPECT_TRUE(text.err.ends_with(kEmptyListing)) << text.err;
  EXPECT_EQ(slurp(box_.data_dir() / "deployments.json.unreadable"), first) << "the earlier copy stays";
  EXPECT_EQ(slurp(box_.data_dir() / "deployments.json.unreadable.1"), second);
}

TEST_F(RegistryCommands, ForgetByNameOrFolderLeavesTheFolderAlone) {
  const fs::path lab = hub("lab");
  const fs::path eng = box_.root() / "deployments" / "plugins";
  Sandbox::write_file(eng / "docker-compose.yaml", "services: {}\n");
  const fs::path far = hub("far");
  // The lab record is stored with a slash at the end, so finding it from the current folder needs
  // a comparison of folders and not of plain text.
  write_registry(filled_registry(lab.string() + "/", eng, far));

  // One way of naming a deployment. `path_shown` is the path as the registry stores it, so it
  // keeps a trailing slash where the record has one.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path cwd;
    std::string forgotten;
    std::string path_shown;
  };
  const Case cases[] = {
      {"by name", {"forget", "plugins"}, box_.root(), "plugins", eng.string()},
      {"the current folder, stored with a trailing slash", {"forget"}, lab, "lab", lab.string() + "/"},
      {"a relative path with --in", {"forget", "--in", "deployments/far/"}, box_.root(), "far", far.string()},
  };
  // The cases share one registry and remove one record each, so the count goes from 3 to 0 and the
  // order of the cases matters for the check at the end of the loop.
  std::size_t left = 3;
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    const RunResult run = box_.zimbrel(c.args, options);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.describe();
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "\n  \xE2\x9C\x93 Zimbrel no longer lists " + c.forgotten + ".\n  Everything in " +
                           c.path_shown + " is untouched.\n\n")
        << c.name;
    const std::string file = slurp(registry());
    EXPECT_EQ(file.find("\"name\": \"" + c.forgotten + "\""), std::string::npos) << c.name;
    // Forgetting rewrites the file, and the device id outside the array must survive that.
    EXPECT_NE(file.find("\"deviceId\": \"device0000000000000000000000000a\""), std::string::npos) << c.name;
    --left;
    // Both sides are compared as truth values: the array must be empty after the third case and
    // must not be empty after the first two.
    EXPECT_EQ(file.find("\"deployments\": []") != std::string::npos, left == 0) << c.name;
  }
  EXPECT_TRUE(fs::exists(lab / "hub_config.yaml"));
  EXPECT_TRUE(fs::exists(eng / "docker-compose.yaml"));
  EXPECT_TRUE(fs::exists(far / "hub_config.yaml"));
}

// A word that is a registered name and a folder registered as another deployment: forget names both
// and changes nothing; the path form says which.
TEST_F(RegistryCommands, ForgetRefusesAWordThatIsANameAndAnotherDeploymentsFolder) {
  const fs::path lab = hub("lab");
  const fs::path far = hub("far");
  // "deployments/far" is registered by name at lab's folder; the folder deployments/far is registered as "other".
  write_registry(R"({"version":1,"deviceId":"d","deployments":[)"
                 R"({"id":"a","name":"deployments/far","path":")" + lab.string() + R"(","kind":"hub","project":"lab","createdAt":"2026-01-01T00:00:00Z"},)"
                 R"({"id":"b","name":"other","path":")" + far.string() + R"(","kind":"hub","project":"far","createdAt":"2026-01-01T00:00:00Z"}]})");
  const RunResult refused = box_.zimbrel({"forget", "deployments/far"});
  EXPECT_NE(refused.exit_code, 0) << refused.describe();
  EXPECT_NE(refused.err.find("`deployments/far` names two deployments here"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("`zimbrel forget ./deployments/far` for the folder"), std::string::npos) << refused.err;
  std::string file = slurp(registry());
  // Looks for the compact spelling, so a refusal that wrote the same records back in the program's
  // own layout would fail here.
  EXPECT_NE(file.find("\"id\":\"a\""), std::string::npos) << "the file is left as it was: " << file;
  EXPECT_NE(file.find("\"id\":\"b\""), std::string::npos) << file;

  // The leading "./" makes the word a path, so the record called `other` goes and the one whose
  // name is deployments/far stays. Both checks below use the spaced spelling, as the file has now
  // been rewritten.
  const RunResult run = box_.zimbrel({"forget", "./deployments/far"});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_NE(run.err.find("Zimbrel no longer lists other."), std::string::npos) << run.err;
  file = slurp(registry());
  EXPECT_NE(file.find("\"id\": \"a\""), std::string::npos);
  EXPECT_EQ(file.find("\"id\": \"b\""), std::string::npos);
}

TEST_F(RegistryCommands, ForgetRefusesWhatIsNotRegistered) {
  const fs::path lab = hub("lab");
  // The registered name equals the last part of the sandbox's lab folder, but the path lies
  // elsewhere, so a match by folder name alone would show up as a wrong removal.
  const std::string file = R"({"version":1,"deviceId":"d","deployments":[)"
                           R"({"id":"a","name":"lab","path":"/elsewhere/lab","kind":"hub","project":"lab","createdAt":"2026-01-01T00:00:00Z"}]})";
  write_registry(file);
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string shown;
  };
  // A current folder that is not registered, shown as "."; a name that differs in case, since
  // names must match exactly; and a path that does not exist, which gives the same refusal and no
  // error of its own.
  const Case cases[] = {
      {{"forget"}, lab, "."},
      {{"forget", "LAB"}, box_.root(), "LAB"},
      {{"forget", "--in", "nowhere/at/all"}, box_.root(), "nowhere/at/all"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    const RunResult run = box_.zimbrel(c.args, options);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "  \xE2\x9C\x97 no registered deployment is called `" + c.shown +
                           "` or lives there \xE2\x80\x94 `zimbrel list` shows them\n");
    EXPECT_EQ(slurp(registry()), file) << "a refused forget writes nothing";
  }
}

}  // namespace
}  // namespace zimbrel::e2e
