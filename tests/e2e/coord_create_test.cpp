// `coord create`: the summary of what it would create, then the refusal; with --dry-run the note and
// success. Either way nothing is written into the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// The directory check comes first because is_empty throws on a path that does not exist; a missing
// folder then gives false and a readable test failure.
bool empty_folder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

// Compared as one block, so a change to the wording, spacing or blank lines of the refusal has to
// be made here too. The escapes are the UTF-8 bytes of the cross and the dash.
const std::string kRefusal =
    "  \xE2\x9C\x97 Zimbrel cannot generate a coordination server on its own yet.\n\n"
    "It can generate a hub that runs one: `zimbrel hub create --server local` writes a stack with its own "
    "coordination server, which nobody has to accept and which needs no network.\n\n"
    "What is missing for a coordination server that *other* hubs authorize against is the account frontend "
    "\xE2\x80\x94 the page somebody opens to accept a hub. Ostel expects it at the root of its address, and which "
    "image serves it is not known here.\n\n"
    "Until then, point hubs at a coordination server you already run with `zimbrel hub create --server <address>`.\n";

TEST(CoordCreate, DryRunShowsTheSummaryAndTheNoteAndWritesNothing) {
  Sandbox box;
  const fs::path folder = box.make_folder("coordlab");
  // No folder or option is given, so the working directory is the target and the summary shows the
  // defaults, with the name taken from the folder.
  const RunResult run = box.zimbrel({"coord", "create", "--dry-run"}, in_folder(folder));
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  const std::string expected = "\n  Creating a coordination server\n\n"
                               "  folder   " + fs::canonical(folder).string() + "\n"
                               "  name     " + folder.filename().string() + "\n"
                               "  address  localhost\n"
                               "  ports    8080 / 8443\n"
                               "  admin    admin\n\n"
                               "  Nothing to preview: the generator is not written yet.\n\n";
  // The whole of stderr is compared, so a dry run may print nothing besides the summary and the
  // note.
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(empty_folder(folder));
  EXPECT_FALSE(fs::exists(box.data_dir() / "deployments.json")) << "nothing is registered";
}

TEST(CoordCreate, WithoutDryRunTheFolderIsMadeAndTheCommandRefuses) {
  Sandbox box;
  // Each default is overridden once, and `./c` is relative, so it has to be resolved against the
  // working directory. The summary must show the absolute path.
  const RunResult run = box.zimbrel({"coord", "create", "./c", "--name", "Lab", "--domain", "coord.lab.test",
                                     "--http-port", "80", "--https-port", "443", "--admin", "root"},
                                    in_folder(box.root()));
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  const fs::path made = box.root() / "c";
  EXPECT_TRUE(empty_folder(made)) << "the folder is created and nothing is written into it";
  // canonical() needs an existing path, so the expected text can be built only after the command
  // has made the folder.
  const std::string summary = "  folder   " + fs::canonical(made).string() + "\n"
                              "  name     Lab\n"
                              "  address  coord.lab.test\n"
                              "  ports    80 / 443\n"
                              "  admin    root\n\n";
  EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;
  // The refusal must follow the summary directly and be the last thing printed.
  EXPECT_TRUE(run.err.ends_with(summary + kRefusal)) << run.err;
  EXPECT_FALSE(fs::exists(box.data_dir() / "deployments.json"));
}

TEST(CoordCreate, AFolderThatHoldsADeploymentIsRefusedByItsKind) {
  Sandbox box;
  struct Case {
    std::string file;
    std::string kind;
  };
  const Case cases[] = {
      {"hub_config.yaml", "hub"},
      {"configs/deployer.yaml", "plugin engine"},
      {"configs/ostel.yaml", "coordination server"},
  };
  for (const auto& c : cases) {
    // The distance of `c` from the start of the array is its index, giving held0, held1 and held2.
    // This works only while `c` is a reference; a copy would lie outside the array.
    const fs::path folder = box.make_folder("held" + std::to_string(&c - cases));
    // The content means nothing to any of the kinds, so a deployment is recognised by which file
    // is present.
    Sandbox::write_file(folder / c.file, "x: 1\n");
    // A dry run must refuse an occupied folder as well, or it would preview something the real
    // command will not do.
    for (const bool dry : {true, false}) {
      std::vector<std::string> words = {"coord", "create", folder.string()};
      if (dry) words.push_back("--dry-run");
      const RunResult run = box.zimbrel(words);
      EXPECT_EQ(run.exit_code, 1) << c.file << ": " << run.describe();
      EXPECT_TRUE(run.err.ends_with("  \xE2\x9C\x97 " + fs::canonical(folder).string() + " already holds a " + c.kind +
                                    ". Create the coordination server in an empty folder.\n"))
          << c.file << ": " << run.err;
      // `admin` is a label in the summary and does not occur in the refusal, so its absence shows
      // that the check comes before the summary.
      EXPECT_EQ(run.err.find("admin"), std::string::npos) << "no summary is shown: " << run.err;
    }
  }
}

}  // namespace
}  // namespace zimbrel::e2e
