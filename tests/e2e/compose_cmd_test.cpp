/*
 * Runs the `zimbrel compose` subcommands against a throwaway hub folder and checks exit codes,
 * messages and the exact bytes left in docker-compose.yaml and docker-compose.yaml.bak. A test
 * builds a Sandbox, fills a hub with make_hub and, for edits, plants a script with make_editor
 * whose log is read back by log_lines under the same name. Runs that need a terminal go through
 * PtyChild, where wait() comes before the final look at shown(); the rest go through
 * Sandbox::zimbrel and give a RunResult. Tests that need the container engine ask engine_problem()
 * first and fail, not skip, when it reports one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// Copies the stream buffer whole in binary mode, so the profile reaches the hub with its bytes
// unchanged. A fixture that cannot be opened gives an empty string here and shows up only later,
// as a failing command.
std::string fixture_profile() {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A hub folder with its profile and a compose file that ends without a line end.
fs::path make_hub(Sandbox& sandbox, const std::string& compose) {
  fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", fixture_profile());
  Sandbox::write_file(hub / "docker-compose.yaml", compose);
  return hub;
}

// With no line end after `busybox`, a command that adds or trims one fails the byte comparisons
// below. Text appended to this file must bring its own leading line end.
const std::string kCompose = "services:\n  web:\n    image: busybox";

// An editor: a shell script that logs its arguments and the modes of the copy and its folder, then
// runs `body` with the copy's path as $f.
fs::path make_editor(Sandbox& sandbox, const std::string& name, const std::string& body) {
  // Script and log share `name`, which is how log_lines finds the log, so two editors in one
  // sandbox need different names.
  const fs::path script = sandbox.root() / (name + ".sh");
  const fs::path log = sandbox.root() / (name + ".log");
  // The empty loop leaves $f holding the last argument: called as `--wait /tmp/x.yaml`, f is
  // /tmp/x.yaml. The first printf truncates the log and writes one argument per line, then stat
  // appends the two modes, so N arguments give N+2 lines. A later run of the same editor replaces
  // the log. Logging comes before `body`, so it happens even when the body exits with an error.
  Sandbox::write_file(script, "#!/bin/sh\n"
                              "for f; do :; done\n"
                              "printf '%s\\n' \"$@\" > '" + log.string() + "'\n"
                              "stat -c '%a' \"$f\" \"$(dirname \"$f\")\" >> '" + log.string() + "'\n" +
                                  body + "\n");
  // The script is started as a program, so its owner needs the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// getline drops the line ends, and the one that closes the log adds no empty entry. An editor
// called with just the copy's path gives three lines: the path, the file's mode and the folder's
// mode.
std::vector<std::string> log_lines(Sandbox& sandbox, const std::string& name) {
  std::istringstream in(slurp(sandbox.root() / (name + ".log")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ComposeShow, PrintsTheFileOrItsPreviousVersionByteForByte) {
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);

  RunResult shown = sandbox.zimbrel({"compose", "show", hub.string()});
  ASSERT_TRUE(shown.ok()) << shown.describe();
  EXPECT_EQ(shown.out, kCompose);

  // No .bak exists yet, so this is the failing case. The reason goes to stderr and stdout stays
  // empty, which keeps the message out of a redirected file.
  RunResult none = sandbox.zimbrel({"compose", "show", "--previous", hub.string()});
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_NE(none.err.find("there is no previous version \xE2\x80\x94 nothing has been edited yet"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.out, "");

  // Planting the .bak by hand tests `--previous` without relying on `edit`. This run also leaves
  // out the folder argument, so the hub must be found from the working directory.
  Sandbox::write_file(hub / "docker-compose.yaml.bak", "services: {}\n");
  RunResult previous = sandbox.zimbrel({"compose", "show", "--previous"}, in_folder(hub));
  ASSERT_TRUE(previous.ok()) << previous.describe();
  EXPECT_EQ(previous.out, "services: {}\n");
}

TEST(ComposeValidate, AcceptsAGoodFileAndQuotesTheEngineOnABadOne) {
  // FAIL() returns from the test body, so nothing below runs without a working engine.
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  RunResult good = sandbox.zimbrel({"compose", "validate", hub.string()});
  ASSERT_TRUE(good.ok()) << good.describe();
  EXPECT_NE(good.err.find("The engine accepts the compose file."), std::string::npos) << good.err;

  // The YAML is well formed, but `web` depends on a service that is not defined. Only a check of
  // the compose model catches that, and the engine's own words, with the name `ghost`, must reach
  // the user.
  Sandbox::write_file(hub / "docker-compose.yaml", "services:\n  web:\n    image: busybox\n    depends_on: [ghost]\n");
  RunResult bad = sandbox.zimbrel({"compose", "validate", hub.string()});
  EXPECT_EQ(bad.exit_code, 1) << bad.describe();
  EXPECT_NE(bad.err.find("the engine does not accept the compose file:"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("ghost"), std::string::npos) << bad.err;
  // The success line must be absent, not merely followed by the error.
  EXPECT_EQ(bad.err.find("The engine accepts"), std::string::npos) << bad.err;
}

TEST(ComposeEdit, SavesAnEditKeepingThePreviousVersion) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  const fs::path editor = make_editor(sandbox, "edit", "sed -i 's/busybox/busybox:stable/' \"$f\"");

  // VISUAL wins over EDITOR, and its words are the program and its arguments.
  PtyChild child(sandbox, {"compose", "edit", hub.string()}, sandbox.root(),
                 {{"VISUAL", editor.string() + "  --wait"}, {"EDITOR", "/nonexistent/editor"}});
  // wait() returns once the command has ended, so shown() then holds the full terminal output and
  // the files are in their final state.
  const int code = child.wait();
  ASSERT_EQ(code, 0) << child.shown();
  EXPECT_NE(child.shown().find("Saved. The previous version is docker-compose.yaml.bak."), std::string::npos)
      << child.shown();
  EXPECT_NE(child.shown().find("The engine accepts the compose file."), std::string::npos) << child.shown();
  EXPECT_NE(child.shown().find("`zimbrel up` applies it."), std::string::npos) << child.shown();
  // sed changes the image name and leaves the missing final line end missing, so this also shows
  // that installing the edit adds nothing to the text.
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), "services:\n  web:\n    image: busybox:stable");
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), kCompose);

  const auto lines = log_lines(sandbox, "edit");
  // Two arguments and two modes make four lines. The double space before --wait in VISUAL must not
  // produce an empty argument, which would make five. This is an ASSERT because the indexing below
  // relies on the count.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "--wait");
  const fs::path copy = lines[1];
  EXPECT_TRUE(copy.filename().string().starts_with("zimbrel-compose-")) << copy;
  EXPECT_EQ(copy.extension(), ".yaml");
  EXPECT_EQ(lines[2], "600") << "the copy is readable by its owner only";
  EXPECT_EQ(lines[3], "700") << "the copy's folder is private";
  // After a successful save neither the temporary copy nor the folder made for it is left behind.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path()));

  // An edit the engine rejects stays installed, with the way back named.
  const fs::path ghost = make_editor(sandbox, "ghost", "printf '\\n    depends_on: [ghost]\\n' >> \"$f\"");
  // The hub comes from the working directory here. The engine's refusal gives exit code 1 although
  // the text was saved, so a caller cannot read 1 as "nothing changed".
  PtyChild rejected(sandbox, {"compose", "edit"}, hub, {{"VISUAL", ghost.string()}});
  EXPECT_EQ(rejected.wait(), 1) << rejected.shown();
  EXPECT_NE(rejected.shown().find("Saved. The previous version is docker-compose.yaml.bak."), std::string::npos)
      << rejected.shown();
  EXPECT_NE(rejected.shown().find("`zimbrel compose undo` puts the previous version back."), std::string::npos)
      << rejected.shown();
  EXPECT_NE(rejected.shown().find("the engine does not accept the compose file:"), std::string::npos)
      << rejected.shown();
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), "services:\n  web:\n    image: busybox:stable\n    depends_on: [ghost]\n");
  // One step back is kept: the .bak now holds the result of the first edit, and the original
  // kCompose is gone from the hub.
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), "services:\n  web:\n    image: busybox:stable");
}

// None of these runs installs a text, so the test does without the engine check that the saving
// tests begin with.
TEST(ComposeEdit, UnchangedTextAndFailedEditorLeaveTheFileAlone) {
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  const fs::path same = make_editor(sandbox, "same", "exit 0");
  {
    PtyChild child(sandbox, {"compose", "edit"}, hub, {{"VISUAL", same.string()}});
    ASSERT_EQ(child.wait(), 0) << child.shown();
    EXPECT_NE(child.shown().find("  No changes."), std::string::npos) << child.shown();
    // A run without changes must not create a .bak. In a hub that already had one, writing it
    // would replace the real previous version with a copy of the current file.
    EXPECT_FALSE(fs::exists(hub / "docker-compose.yaml.bak"));
  }
  // The editor does change the copy before it exits with 3, so what is tested is that a failing
  // exit status outweighs the changed text.
  const fs::path failing = make_editor(sandbox, "failing", "echo 'image: changed' >> \"$f\"; exit 3");
  {
    // With VISUAL given as nullopt, EDITOR is the program that has to run; the message checked
    // below names it.
    PtyChild child(sandbox, {"compose", "edit"}, hub, {{"VISUAL", std::nullopt}, {"EDITOR", failing.string()}});
    EXPECT_EQ(child.wait(), 1) << child.shown();
    EXPECT_EQ(child.shown().find("\x1b[31m"), std::string::npos) << "NO_COLOR is set: " << child.shown();
    // The same failure again with NO_COLOR taken out: the red escape code must now stand before
    // the cross, while the run above must not contain it.
    PtyChild painted(sandbox, {"compose", "edit"}, hub,
                     {{"VISUAL", std::nullopt}, {"EDITOR", failing.string()}, {"NO_COLOR", std::nullopt}});
    EXPECT_EQ(painted.wait(), 1) << painted.shown();
    EXPECT_NE(painted.shown().find("\x1b[31m\u2717"), std::string::npos) << painted.shown();
    EXPECT_NE(child.shown().find(failing.string() + " exited with exit code: 3; the compose file is unchanged"),
              std::string::npos)
        << child.shown();
    EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);
    EXPECT_FALSE(fs::exists(hub / "docker-compose.yaml.bak"));
    // Both runs used this editor and each one truncates the log, so this is the copy of the
    // second, painted run. EDITOR has no extra words here, so the path is the first entry.
    const fs::path copy = log_lines(sandbox, "failing").at(0);
    EXPECT_FALSE(fs::exists(copy));
  }
  {
    // The program does not exist, so the launch itself fails. The message repeats the whole VISUAL
    // value, arguments included, and the compose file keeps its bytes.
    PtyChild child(sandbox, {"compose", "edit"}, hub, {{"VISUAL", "/nonexistent/editor --flag"}});
    EXPECT_EQ(child.wait(), 1) << child.shown();
    EXPECT_NE(child.shown().find("opening /nonexistent/editor --flag: "), std::string::npos) << child.shown();
    EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);
  }
}

TEST(ComposeEdit, RefusedEditIsKeptAndNamed) {
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  const std::string broken = "networks:\n  front: {}\n";
  // The whole copy is replaced by a text with networks and no services. It is refused before it is
  // installed, unlike the `ghost` edit above, which is installed and then rejected by the engine.
  const fs::path editor = make_editor(sandbox, "broken", "printf 'networks:\\n  front: {}\\n' > \"$f\"");
  PtyChild child(sandbox, {"compose", "edit", "--in", hub.string()}, sandbox.root(), {{"VISUAL", editor.string()}});
  EXPECT_EQ(child.wait(), 1) << child.shown();
  // The copy's name is not known beforehand, so it is taken from the editor's log and then looked
  // for in the message.
  const fs::path copy = log_lines(sandbox, "broken").at(0);
  EXPECT_NE(child.shown().find("the edited text was not installed; it is kept in " + copy.string() + ": "),
            std::string::npos)
      << child.shown();
  ASSERT_TRUE(fs::exists(copy));
  // The user's work must survive a refusal: the kept copy holds exactly what the editor wrote,
  // while the hub has its old file and no .bak.
  EXPECT_EQ(slurp(copy), broken);
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);
  EXPECT_FALSE(fs::exists(hub / "docker-compose.yaml.bak"));
  // The command leaves the refused text in place, so the test removes the copy together with its
  // folder.
  fs::remove_all(copy.parent_path());
}

TEST(ComposeEdit, RefusedWithoutATerminal) {
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  const fs::path editor = make_editor(sandbox, "never", "exit 0");
  // Sandbox::zimbrel gives the command no terminal. VISUAL still names a working editor, so the
  // missing terminal is the one reason left to refuse.
  RunOptions options = in_folder(hub);
  options.env["VISUAL"] = editor.string();
  RunResult result = sandbox.zimbrel({"compose", "edit"}, options);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_NE(result.err.find("`compose edit` opens an editor, and this is not a terminal"), std::string::npos)
      << result.err;
  // The script writes its log before anything else, so a missing log proves it was never started.
  EXPECT_FALSE(fs::exists(sandbox.root() / "never.log")) << "the editor ran";
}

TEST(ComposeUndo, SwapsTheTwoVersionsAndNeedsConfirmation) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);

  // --yes is passed so that the missing .bak, and not the missing confirmation, is what stops the
  // command.
  RunResult none = sandbox.zimbrel({"compose", "undo", "--yes", hub.string()});
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_NE(none.err.find("there is no previous version to put back"), std::string::npos) << none.err;

  const std::string previous = "services:\n  web:\n    image: busybox:stable\n";
  Sandbox::write_file(hub / "docker-compose.yaml.bak", previous);

  // Without a terminal there is nobody to ask, so the command must refuse and name the flag
  // instead of waiting for an answer or assuming one.
  RunResult piped = sandbox.zimbrel({"compose", "undo", hub.string()});
  EXPECT_EQ(piped.exit_code, 1) << piped.describe();
  EXPECT_NE(piped.err.find("pass --yes to confirm"), std::string::npos) << piped.err;
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);

  {
    PtyChild child(sandbox, {"compose", "undo"}, hub);
    // The answer is typed only after the prompt is on screen. This is an ASSERT because without
    // the prompt there is no question for the answer to meet.
    ASSERT_TRUE(child.wait_for("Put the previous version back? The current file becomes the previous one. [y/N] "))
        << child.shown();
    child.type("n");
    EXPECT_EQ(child.wait(), 1) << child.shown();
    EXPECT_NE(child.shown().find("left alone"), std::string::npos) << child.shown();
    EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);
  }

  // Undo swaps the files and does not discard one: compose=kCompose, bak=previous becomes
  // compose=previous, bak=kCompose.
  RunResult first = sandbox.zimbrel({"compose", "undo", "-y", hub.string()});
  ASSERT_TRUE(first.ok()) << first.describe();
  EXPECT_NE(first.err.find("The previous version is the compose file again."), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("The engine accepts the compose file."), std::string::npos) << first.err;
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), previous);
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), kCompose);

  {
    // `restore-backup` has to behave as `undo` does. A second swap brings both files back to where
    // they began, so undoing twice loses nothing.
    PtyChild child(sandbox, {"compose", "restore-backup"}, hub);
    ASSERT_TRUE(child.wait_for("[y/N] ")) << child.shown();
    child.type("y");
    ASSERT_EQ(child.wait(), 0) << child.shown();
  }
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), previous);
}

TEST(ComposeReset, WritesTheGeneratedFileAgain) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  // The reference text is taken before the reset, from the same hub, so it must not depend on the
  // hand-written compose file in the folder.
  RunResult generated = sandbox.zimbrel({"compose", "show", "--generated", hub.string()});
  ASSERT_TRUE(generated.ok()) << generated.describe();

  RunResult piped = sandbox.zimbrel({"compose", "reset", hub.string()});
  EXPECT_EQ(piped.exit_code, 1) << piped.describe();
  EXPECT_NE(piped.err.find("pass --yes to confirm"), std::string::npos) << piped.err;
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), kCompose);

  RunResult reset = sandbox.zimbrel({"compose", "reset", "--yes", hub.string()});
  ASSERT_TRUE(reset.ok()) << reset.describe();
  EXPECT_NE(reset.err.find("The compose file is what the generator writes again."), std::string::npos)
      << reset.describe();
  EXPECT_EQ(slurp(hub / "docker-compose.yaml"), generated.out);
  // Reset is undoable too: the replaced file becomes the .bak.
  EXPECT_EQ(slurp(hub / "docker-compose.yaml.bak"), kCompose);
}

TEST(ComposeReset, KeepsTheBuildsTheLockPins) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  // A sha256 digest has 64 hex digits; repeating one digit gives a well-formed value that is easy
  // to find in the output.
  const std::string digest = "sha256:" + std::string(64, 'a');
  // The raw string closes right after the opening quote of the digest value, so the digest is
  // spliced in between the two JSON pieces.
  Sandbox::write_file(hub / "hub_lock.json",
                      R"({"version": 1, "layout": 7, "pins": {"tarrow": {"image": "yormund/tarrow:7", "digest": ")" +
                          digest + R"("}}})");
  RunResult reset = sandbox.zimbrel({"compose", "reset", "--yes", hub.string()});
  ASSERT_TRUE(reset.ok()) << reset.describe();
  const std::string text = slurp(hub / "docker-compose.yaml");
  // The generated image reference carries the pinned tag and digest joined by `@`, so a reset does
  // not move the service to another build.
  EXPECT_NE(text.find("yormund/tarrow:7@" + digest), std::string::npos) << text;
  RunResult generated = sandbox.zimbrel({"compose", "show", "--generated", hub.string()});
  ASSERT_TRUE(generated.ok()) << generated.describe();
  // `show --generated` must read the lock as well; otherwise it would promise a text that differs
  // from the one reset writes.
  EXPECT_EQ(generated.out, text);
}

}  // namespace
}  // namespace zimbrel::e2e
