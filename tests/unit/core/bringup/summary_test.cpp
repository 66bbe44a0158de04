/*
 * Checks how a hub's folder becomes a status summary: its address, port, services, image channel,
 * authorization and storage. Some tests put files into a scratch folder and call
 * `summarize_deployment`, which reads the profile and the credentials from disk. Others load the
 * fixture profile, change it in memory and pass it to `summarize_hub`, with credentials or
 * without. The address functions are tested alone, on configs built by hand. A broken profile is
 * an error, while broken credentials still give a summary, one that is not authorized.
 */
#include "core/bringup/summary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "records/json_documents.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// A hub folder holding the fixture profile, and its credentials when asked.
struct HubFolder {
  testing::ScratchFolder scratch;
  explicit HubFolder(bool authorized) {
    // `copy_file` throws when the fixture is missing, so the test fails here and not later with a
    // misleading status.
    fs::copy_file(kFixture / "hub_config.yaml", scratch.path / "hub_config.yaml");
    if (authorized) fs::copy_file(kFixture / "hub_credentials.json", scratch.path / "hub_credentials.json");
  }
  // The reference points into `scratch`, so it is valid only as long as this object lives.
  const fs::path& path() const { return scratch.path; }
};

TEST(HubSummary, ServicesChannelAndAuthorizationOfAFolder) {
  HubFolder hub(true);
  auto status = summarize_deployment(hub.path());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->gateway_url, "http://localhost:2754");
  EXPECT_EQ(status->advertised_port, 2754);
  // Only the enabled services that name an image, in name order; the catalogue gives the titles.
  ASSERT_EQ(status->services.size(), 2u);
  // The address is the gateway's plus the host, the health address adds the health path and the
  // JSON query, and the tag `2` is the end of the image `yormund/pimsel:2`.
  EXPECT_EQ(status->services[0], (HubServiceRow{"pimsel", "Pimsel", "pimsel", "http://localhost:2754/pimsel",
                                                "http://localhost:2754/pimsel/ht?format=json", "yormund/pimsel:2", "2"}));
  EXPECT_EQ(status->services[1].health_url, "http://localhost:2754/tarrow/healthz/?format=json");
  EXPECT_EQ(status->services[1].tag, "7");
  // The two images carry different tags, `2` and `7`: the first field stays empty and the list
  // holds both.
  EXPECT_EQ(status->channel, (ImageChannel{std::nullopt, {"2", "7"}}));
  EXPECT_TRUE(status->authorized);
  EXPECT_EQ(status->identifier, "lab-hub");
  EXPECT_EQ(status->authorized_at, "2026-12-01T10:00:00Z");
  ASSERT_EQ(status->advertised_hosts.size(), 2u);
  EXPECT_EQ(status->advertised_hosts[1].host, "hub.example.org");
  EXPECT_EQ(status->admin_user, "admin");
  EXPECT_EQ(status->mesh_hostname, std::nullopt);
  EXPECT_EQ(status->storage, StorageKind::DockerVolumes);
}

TEST(HubSummary, DamagedCredentialsReadAsNotAuthorized) {
  HubFolder hub(false);
  std::string text;
  {
    std::ifstream in(kFixture / "hub_credentials.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each edit works on a copy, so `text` stays whole for the check at the end. If the fixture lost
  // one of these keys, `find` would answer `npos` and `replace` would throw, so no variant can
  // silently equal the original. Version 256 is one more than eight bits can hold.
  const std::string variants[] = {
      "{ not json",
      std::string(text).replace(text.find("\"authorizedAt\""), 14, "\"authorized_at\""),
      std::string(text).replace(text.find("\"client_id\""), 11, "\"client\""),
      std::string(text).replace(text.find("\"fqdn\""), 6, "\"website\""),
      std::string(text).replace(text.find("\"version\": 1"), 12, "\"version\": 256"),
  };
  for (const std::string& variant : variants) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the summary reads it. Opening it also empties the file of the previous variant.
    std::ofstream(hub.path() / "hub_credentials.json") << variant;
    auto status = summarize_deployment(hub.path());
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->authorized) << variant;
    EXPECT_EQ(status->identifier, std::nullopt);
  }
  // The unedited text parses, so the refusals above come from the edits and not from the fixture.
  EXPECT_TRUE(records::parse_hub_credentials(text).has_value());
}

TEST(HubSummary, AdvertisedHostsFallBackToTheIdentityServer) {
  HubFolder hub(false);
  auto profile = load_profile(hub.path());
  ASSERT_TRUE(profile.has_value());
  records::OstelBlock ostel;
  ostel.enabled = true;
  ostel.advertised_hosts = {{"lab.local", records::HostCategory::MdnsName}};
  profile->config.ostel = ostel;
  EXPECT_EQ(summarize_hub(*profile, std::nullopt).advertised_hosts, ostel.advertised_hosts);
  // The profile holds its own copy of the block, so `ostel` keeps its hosts for comparison. A
  // disabled identity server offers none of them.
  profile->config.ostel->enabled = false;
  EXPECT_TRUE(summarize_hub(*profile, std::nullopt).advertised_hosts.empty());
  HubCredentials credentials;
  credentials.advertised_hosts = {{"10.0.0.2", records::HostCategory::Private}};
  // With the server enabled again both sources have hosts, and those of the credentials win.
  profile->config.ostel->enabled = true;
  EXPECT_EQ(summarize_hub(*profile, credentials).advertised_hosts, credentials.advertised_hosts);
}

TEST(HubSummary, GatewayAddressAndPort) {
  struct Case {
    const char* name;
    bool ssl;
    std::optional<std::uint16_t> http;
    std::optional<std::uint16_t> https;
    std::optional<std::string> domain;
    bool mesh_only;
    std::string url;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"plain defaults", false, std::nullopt, std::nullopt, std::nullopt, false, "http://localhost", 80},
      {"ssl on a domain", true, 8080, 8443, "hub.example.org", false, "https://hub.example.org:8443", 8443},
      {"ssl default port", true, 8080, 443, "hub.example.org", false, "https://hub.example.org", 443},
      {"http port ignored with ssl", true, 8080, std::nullopt, std::nullopt, false, "https://localhost", 443},
      {"mesh only", true, 8080, 8443, "hub.example.org", true, "https://lab.mesh.example", 8443},
  };
  for (const Case& c : cases) {
    records::HubConfig config;
    config.gateway.ssl = c.ssl;
    config.gateway.exposed_http_port = c.http;
    config.gateway.exposed_https_port = c.https;
    config.domain = c.domain;
    // The mesh is enabled with a hostname in every case, so `mesh_only` alone decides whether that
    // name replaces the domain. The mesh address then leaves out the port, though the advertised
    // port is still 8443.
    records::MeshBlock mesh;
    mesh.enabled = true;
    mesh.hostname = "lab.mesh.example";
    mesh.mesh_only = c.mesh_only;
    config.mesh = mesh;
    EXPECT_EQ(hub_gateway_url(config), c.url) << c.name;
    EXPECT_EQ(hub_advertised_port(config), c.port) << c.name;
    EXPECT_EQ(hub_is_mesh_only(config), c.mesh_only) << c.name;
  }
}

TEST(HubSummary, MeshOnlyRowsHaveNoLocalHealthAddress) {
  HubFolder hub(false);
  auto profile = load_profile(hub.path());
  ASSERT_TRUE(profile.has_value());
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  mesh.hostname = "lab";
  mesh.mesh_only = true;
  profile->config.mesh = mesh;
  // A mount for the database is what turns the storage from Docker volumes into the deployment
  // folder.
  profile->config.db.mount = "data/db";
  const HubStatus status = summarize_hub(*profile, std::nullopt);
  EXPECT_EQ(status.gateway_url, "http://lab");
  EXPECT_EQ(status.mesh_hostname, "lab");
  EXPECT_EQ(status.storage, StorageKind::DeploymentFolder);
  for (const HubServiceRow& row : status.services) {
    EXPECT_EQ(row.health_url, std::nullopt) << row.id;
    EXPECT_EQ(row.url, "http://lab/" + row.host);
  }
}

TEST(HubSummary, NoDeployableServiceMeansNoChannel) {
  HubFolder hub(false);
  auto profile = load_profile(hub.path());
  ASSERT_TRUE(profile.has_value());
  // The binding must be a reference, or the loop would switch off copies and leave the profile as
  // it was.
  for (auto& [name, block] : profile->config.services) block.enabled = false;
  const HubStatus status = summarize_hub(*profile, std::nullopt);
  EXPECT_TRUE(status.services.empty());
  EXPECT_EQ(status.channel, (ImageChannel{std::nullopt, {}}));
}

TEST(HubSummary, UnreadableProfileIsTheError) {
  testing::ScratchFolder folder;
  // The list opened by `[` is never closed, so the text is not valid YAML.
  std::ofstream(folder.path / "hub_config.yaml") << "version: '2.0'\nkind: hub\nconfig: [\n";
  auto status = summarize_deployment(folder.path);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().message().empty());
}

}  // namespace
}  // namespace zimbrel::core
