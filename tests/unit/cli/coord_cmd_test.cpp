/*
 * Runs the coordination server command through run_and_report, the step that turns its result into
 * an exit code and an error line, and compares the whole of standard error with the expected text.
 * The capture is a pipe, so the expected text has no colour codes. The target folder is a child of
 * a scratch folder, which lets the test also check what the refused command leaves on disk.
 */
#include "cli/coord_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cli/program.hpp"
#include "cli/handlers.hpp"
#include "core/connect/coord_error.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/platform/capture.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;

// What a user sees when `coord create` refuses: the heading, the summary and the error line, whose
// text is CoordCreateError's own.
TEST(CoordCreate, TheRefusalIsTheCoordinationErrorAsTheErrorLineShowsIt) {
  testing::ScratchFolder root;
  const fs::path folder = root.path / "coord";
  auto args = std::make_unique<CoordCreateArgs>();
  args->dir = folder.string();
  args->name = "Lab";
  args->http_port = 8080;
  args->https_port = 8443;
  args->admin = "admin";
  // The lambda moves the arguments out of the captured pointer, so this command can be run once.
  Command command = [&args]() -> CommandResult { return run_coord_create(std::move(args)); };
  CapturedStream err(STDERR_FILENO, CapturedStream::Kind::Pipe);
  const int code = run_and_report(command);
  const std::string shown = err.finish();
  EXPECT_EQ(code, 1);
  // canonical() throws for a path that does not exist. The test never creates the folder itself,
  // so this line works after the run and relies on the command having made it.
  const std::string canonical = fs::canonical(folder).string();
  EXPECT_EQ(shown,
            "\n  Creating a coordination server\n\n"
            "  folder   " + canonical + "\n"
            "  name     Lab\n"
            "  address  localhost\n"
            "  ports    8080 / 8443\n"
            "  admin    admin\n\n"
            "  \u2717 Zimbrel cannot generate a coordination server on its own yet.\n\n"
            "It can generate a hub that runs one: `zimbrel hub create --server local` writes a stack with its own "
            "coordination server, which nobody has to accept and which needs no network.\n\n"
            "What is missing for a coordination server that *other* hubs authorize against is the account frontend "
            "\u2014 the page somebody opens to accept a hub. Ostel expects it at the root of its address, and which "
            "image serves it is not known here.\n\n"
            "Until then, point hubs at a coordination server you already run with `zimbrel hub create --server "
            "<address>`.\n");
  // The cross mark takes three bytes in UTF-8 and the space one, so adding 4 lands on the first
  // letter of the message.
  EXPECT_EQ(shown.substr(shown.find("\u2717 ") + 4, std::string::npos),
            core::CoordCreateError{core::CoordCreateError::NotImplemented{}}.message() + "\n")
      << "one text, the error's own";
  EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written";
}

}  // namespace
}  // namespace zimbrel::cli
