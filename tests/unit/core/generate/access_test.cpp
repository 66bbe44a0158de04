/*
 * Checks the access document, the JSON that gives a hub's gateway URL and the addresses and health
 * URLs of its services. Each test loads the same full profile, changes what it needs and builds
 * the document from the config and its ostel block. One test compares the text with a golden file;
 * the others look at particular entries or at the written file.
 */
#include "core/generate/access.hpp"

#include "core/generate/compose_file.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;
using testing::load_hub;

// The profile must have an ostel block, as the tests dereference config.ostel unchecked.
HubConfig access_hub() { return load_hub("hub_full.yaml"); }

TEST(AccessDocument, GoldenText) {
  const HubConfig config = access_hub();
  testing::expect_golden("full.access.json", access_document_text(build_access_document(config, *config.ostel)));
}

TEST(AccessDocument, PublicAddress) {
  struct Case {
    std::vector<std::string> hosts;
    bool ssl;
    std::optional<std::uint16_t> http, https;
    std::string gateway_url;
    std::string health_prefix;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, std::nullopt, "http://localhost", "http://localhost:80/"},
      {{"hub.lan", "localhost"}, false, 2754, std::nullopt, "http://localhost:2754", "http://localhost:2754/"},
      {{"hub.lan", "hub.ts.net"}, false, 80, std::nullopt, "http://hub.lan", "http://localhost:80/"},
      {{"hub.lan"}, true, 2754, 8443, "https://hub.lan:8443", "https://localhost:8443/"},
      {{"hub.lan"}, true, 2754, 443, "https://hub.lan", "https://localhost:443/"},
      {{"hub.lan"}, true, 2754, std::nullopt, "https://hub.lan", "https://localhost:443/"},
  };
  for (const Case& c : cases) {
    HubConfig config = access_hub();
    config.ostel->advertised_hosts.clear();
    for (const std::string& host : c.hosts) config.ostel->advertised_hosts.push_back({host, records::HostCategory::Private});
    config.gateway.ssl = c.ssl;
    config.gateway.exposed_http_port = c.http;
    config.gateway.exposed_https_port = c.https;
    const nlohmann::json document = build_access_document(config, *config.ostel);
    EXPECT_EQ(document["gateway_url"], c.gateway_url);
    EXPECT_EQ(document["plenn_url"], c.gateway_url);
    const std::string health = document["services"]["tarrow"]["health_url"];
    EXPECT_EQ(health, c.health_prefix + "tarrow/status?format=json");
    EXPECT_EQ(document["services"]["ostel"]["health_url"], c.health_prefix + "ostel/ht?format=json");
    EXPECT_EQ(document["services"]["tarrow"]["url"], c.gateway_url + "/tarrow");
  }
}

TEST(AccessDocument, ServicesWithAnIdentifierOnly) {
  HubConfig config = access_hub();
  records::ServiceBlock& tarrow = hub_service_by_name_mut(config, "tarrow");
  // Without a health path the URL falls back to "ht".
  tarrow.health.reset();
  tarrow.host = "tasks";
  config.gateway.exposed_http_port.reset();
  config.ostel->advertised_hosts.clear();
  const nlohmann::json document = build_access_document(config, *config.ostel);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document["services"].items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this order does not depend on the profile's.
  EXPECT_EQ(keys, (std::vector<std::string>{"cobbard", "ostel", "tarrow"}));
  // Keyed by the service's name, addressed by its host.
  EXPECT_EQ(document["services"]["tarrow"],
            (nlohmann::json{{"health_url", "http://localhost:80/tasks/ht?format=json"},
                            {"identifier", "org.molvane.tarrow"},
                            {"url", "http://localhost/tasks"}}));
  EXPECT_EQ(document["services"]["ostel"]["identifier"], kIdentityServerIdentifier);
  EXPECT_EQ(document["version"], 1);
  // Needed besides the comparison, since 1.0 would also equal 1.
  EXPECT_TRUE(document["version"].is_number_integer());
}

TEST(AccessDocument, ServiceNamedLikeTheIdentityHostReplacesIt) {
  HubConfig config = access_hub();
  config.ostel->host = "cobbard";
  const nlohmann::json document = build_access_document(config, *config.ostel);
  // Both entries want the key "cobbard", and the service's must win.
  EXPECT_EQ(document["services"]["cobbard"]["identifier"], "org.molvane.cobbard");
}

TEST(AccessDocument, WrittenOwnerOnly) {
  const HubConfig config = access_hub();
  const fs::path folder = fs::temp_directory_path() / fmt::format("zimbrel-access-{}", ::getpid());
  // Clears leftovers, because a failed ASSERT skips the removal at the end.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const nlohmann::json document = build_access_document(config, *config.ostel);
  // The generated files go through the deployment's file map, which keeps secrets owner-only.
  ASSERT_TRUE(write_file_map(folder, {{"secrets/access.json", access_document_text(document)}}).has_value());
  struct stat file{}, dir{};
  ASSERT_EQ(::stat((folder / "secrets" / "access.json").c_str(), &file), 0);
  ASSERT_EQ(::stat((folder / "secrets").c_str(), &dir), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::slurp_file(folder / "secrets" / "access.json"), access_document_text(document));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace zimbrel::core
