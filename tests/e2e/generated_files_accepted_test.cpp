/*
 * Renders a compose file and a Caddyfile from two hub profiles and has `docker compose` and
 * `caddy` parse them, so the real readers decide whether the texts are valid. The two helpers turn
 * a render error into an exception, which fails the test with the error's message. File names
 * carry the process id and the profile, so parallel runs do not overwrite each other.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/generate/caddyfile.hpp"
#include "core/generate/hub_compose.hpp"
#include "platform/process.hpp"
#include "unit/core/generate/generate_fixture.hpp"

// The generated compose file and Caddyfile, read by the programs that use them.
namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;
using testing::load_hub;

std::string caddyfile_of(const HubConfig& config) {
  auto text = render_hub_caddyfile(config, enabled_service_names(config));
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

records::YamlNode compose_of(const HubConfig& config, const DescribedServices& described) {
  auto document = render_hub_compose(config, enabled_service_names(config), described);
  if (!document) throw std::runtime_error(document.error().message());
  return *document;
}

TEST(HubCompose, ComposeToolAcceptsTheDocuments) {
  for (const char* hub : {"hub_minimal.yaml", "hub_full.yaml"}) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("zimbrel-compose-{}-{}", ::getpid(), hub);
    fs::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // docker reads it.
    std::ofstream(folder / "docker-compose.yaml")
        << render_document_yaml(compose_of(load_hub(hub), testing::full_hub_descriptions()));
    std::ofstream(folder / "mesh.env") << "TS_AUTHKEY=tskey-test\n";
    // No file is named: compose finds `docker-compose.yaml` in its working folder. `--quiet`
    // prints no document, and the exit code gives the verdict.
    platform::Command command("docker", {"compose", "config", "--quiet"});
    command.cwd = folder;
    command.in = platform::Stdio::null;
    auto run = platform::run_captured(command, {.deadline = std::chrono::seconds(60), .stop = {}});
    // An empty result means the tool did not run to an answer. A rejected document shows in the
    // exit code instead.
    ASSERT_TRUE(run.has_value()) << "docker could not be run: " << run.error().text();
    EXPECT_EQ(run->status.code, 0) << hub << ": " << run->err << run->out;
    fs::remove_all(folder);
  }
}

TEST(Caddyfile, GatewayAcceptsTheTexts) {
  for (const char* hub : {"hub_minimal.yaml", "hub_full.yaml"}) {
    const fs::path file = fs::temp_directory_path() / fmt::format("zimbrel-caddy-{}-{}", ::getpid(), hub);
    std::ofstream(file) << caddyfile_of(testing::load_hub(hub));
    // `adapt` translates the Caddyfile to JSON without starting a server, so no port is needed.
    platform::Command command("caddy", {"adapt", "--adapter", "caddyfile", "--config", file.string()});
    command.in = platform::Stdio::null;
    auto run = platform::run_captured(command, {.deadline = std::chrono::seconds(30), .stop = {}});
    ASSERT_TRUE(run.has_value()) << "caddy could not be run (scripts/setup installs it): " << run.error().text();
    EXPECT_EQ(run->status.code, 0) << hub << ": " << run->err;
    // A text that proxies nothing could also be accepted, so the JSON has to hold a proxy handler.
    EXPECT_NE(run->out.find("\"reverse_proxy\""), std::string::npos) << run->out;
    fs::remove(file);
  }
}

}  // namespace
}  // namespace zimbrel::core
