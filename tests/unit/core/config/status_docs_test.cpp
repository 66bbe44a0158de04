#include "core/config/status_docs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/catalogue.hpp"
#include "records/json_output.hpp"

namespace zimbrel::core {
namespace {

HubStatus status_with_secrets() {
  HubStatus status;
  records::HubConfig& config = status.profile.config;
  status.profile.version = "1";
  status.profile.kind = "hub";
  status.profile.backend = "docker";
  config.coord_server = "coord.example.org";
  config.db.postgres_password = "S-db-password";
  config.global_admin_password = "S-admin-password";
  config.minio.root_password = "S-root-password";
  config.minio.access_key = "S-access-key";
  config.minio.secret_key = "S-storage-secret";
  config.livekit = records::LivekitBlock{"livekit", "lk", "S-api-key", "S-api-secret", 7880, 7881, 7882, {}};
  records::MeshBlock mesh;
  mesh.host = "tailscale";
  mesh.auth_key = "S-mesh-auth-key";
  config.mesh = mesh;
  records::OstelBlock ostel;
  ostel.secret_key = "S-ostel-secret";
  ostel.key_pair = {"RS256", "PUBLIC-PEM", "S-private-pem"};
  ostel.users = {{"ada", "S-user-password", std::nullopt}};
  ostel.redeem_tokens = {{"S-redeem-token", "ada"}};
  config.ostel = ostel;
  records::ServiceBlock block;
  block.host = "pimsel";
  block.secret_key = "S-django-key";
  block.secrets = {{"smtp", "S-smtp"}, {"empty", ""}};
  block.instance_key_pair = records::KeyPair{"Ed25519", "INSTANCE-PUBLIC", "S-instance-private"};
  config.services.emplace(intern_service_name("pimsel"), block);
  status.admin_user = "admin";
  status.admin_password = "visible-admin";
  return status;
}

TEST(HubStatusJson, ProfileAndPasswordAsTheHubsFilesHoldThem) {
  const HubStatus status = status_with_secrets();
  const nlohmann::json document = serialize_hub_status(status);
  EXPECT_EQ(document["admin_password"], "visible-admin");
  EXPECT_EQ(document["admin_user"], "admin");
  EXPECT_EQ(document["profile"], records::profile_json(status.profile));
  const nlohmann::json& config = document["profile"]["config"];
  EXPECT_EQ(config["mesh"]["auth_key"], "S-mesh-auth-key");
  EXPECT_EQ(config["services"]["pimsel"]["secrets"]["smtp"], "S-smtp");
  EXPECT_EQ(config["ostel"]["key_pair"]["private_key"], "S-private-pem");
  // Left out where the YAML form leaves them out.
  EXPECT_FALSE(config["mesh"].contains("coord_url"));
  EXPECT_FALSE(config["mesh"].contains("mesh_only"));
  EXPECT_FALSE(config["services"]["pimsel"].contains("image"));
}

TEST(HubStatusJson, MaskedProfileHidesEverySecret) {
  const std::string text = records::render_pretty_json(masked_profile_json(status_with_secrets().profile));
  for (const char* secret : {"S-db-password", "S-admin-password", "S-root-password", "S-access-key", "S-storage-secret",
                             "S-api-key", "S-api-secret", "S-mesh-auth-key", "S-ostel-secret", "S-private-pem",
                             "S-user-password", "S-redeem-token", "S-django-key", "S-smtp", "S-instance-private"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const nlohmann::json profile = masked_profile_json(status_with_secrets().profile);
  const nlohmann::json& pimsel = profile["config"]["services"]["pimsel"];
  EXPECT_EQ(pimsel["secrets"]["smtp"], "********");
  EXPECT_EQ(pimsel["secrets"]["empty"], "");
  EXPECT_EQ(pimsel["instance_key_pair"]["public_key"], "INSTANCE-PUBLIC");
  EXPECT_EQ(profile["config"]["ostel"]["key_pair"]["public_key"], "PUBLIC-PEM");
  EXPECT_EQ(profile["config"]["ostel"]["users"][0]["username"], "ada");
  EXPECT_EQ(profile["config"]["mesh"]["auth_key"], "********");
  EXPECT_EQ(profile["config"]["coord_server"], "coord.example.org");
}

TEST(HubStatusJson, MembersInByteOrderWithNulls) {
  const nlohmann::json document = serialize_hub_status(status_with_secrets());
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"admin_password", "admin_user", "advertised_hosts", "advertised_port",
                                            "authorized", "authorized_at", "channel", "gateway_url", "identifier",
                                            "mesh_hostname", "profile", "services", "storage"}));
  EXPECT_TRUE(document["authorized_at"].is_null());
  EXPECT_EQ(document["storage"], "docker-volumes");
  EXPECT_EQ(document["channel"].dump(), R"({"tag":null,"tags":[]})");
}

TEST(HubStatusJson, ChannelAndStorage) {
  auto row = [](std::optional<std::string> tag) { return ServiceStatusRow{"a", "A", "a", "u", {}, {}, tag}; };
  EXPECT_EQ(summarize_channel({row("2.1"), row("2.1"), row(std::nullopt)}), (ChannelSummary{"2.1", {"2.1"}}));
  EXPECT_EQ(summarize_channel({row("2.2"), row("2.1")}), (ChannelSummary{std::nullopt, {"2.1", "2.2"}}));
  records::HubConfig config;
  EXPECT_EQ(storage_kind_of(config), StorageKind::DockerVolumes);
  config.minio.mount = "";
  EXPECT_EQ(storage_kind_of(config), StorageKind::DockerVolumes);
  config.minio.mount = "data/storage";
  EXPECT_EQ(storage_kind_of(config), StorageKind::DeploymentFolder);
  HubStatus status = status_with_secrets();
  status.services = {row("2.1")};
  status.advertised_hosts = {{"192.168.1.20", records::HostCategory::Private}};
  const nlohmann::json document = serialize_hub_status(status);
  EXPECT_EQ(document["services"][0].dump(),
            R"({"health_url":null,"host":"a","id":"a","image":null,"name":"A","tag":"2.1","url":"u"})");
  EXPECT_EQ(document["advertised_hosts"].dump(), R"([{"host":"192.168.1.20","kind":"private"}])");
}

}  // namespace
}  // namespace zimbrel::core
