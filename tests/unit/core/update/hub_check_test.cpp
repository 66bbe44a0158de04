#include "core/update/hub_check.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/update/image_refs.hpp"
#include "unit/core/update/registry_standin.hpp"

namespace zimbrel::core {
namespace {

using zimbrel::testing::StandInRegistry;

void answer_tags(StandInRegistry& registry, const std::string& repository, const std::string& tags) {
  registry.server().Get("/v2/" + repository + "/tags/list", [repository, tags](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":")" + repository + R"(","tags":)" + tags + "}", "application/json");
  });
}

TEST(InfrastructureMoves, NewerTagOfTheSameLineForEachTaggedInfrastructureImage) {
  StandInRegistry registry;
  answer_tags(registry, "infra/vaultry", R"(["15.1","15.2","15.4","16.0","latest"])");
  answer_tags(registry, "infra/redis", R"(["8.10.1","8.10.3","8.11.0","9.0.0"])");
  answer_tags(registry, "infra/caddy", R"(["2.11.4","2.12.0"])");
  answer_tags(registry, "infra/current", R"(["3.1","3.0"])");
  answer_tags(registry, "team/pimsel", R"(["7","8"])");
  registry.server().Get("/v2/infra/broken/tags/list", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  registry.start();
  const std::string host = registry.host();

  records::HubConfig config = build_hub_config(default_hub_options());
  // Every infrastructure container names an image without a tag (asked nothing) unless set below.
  std::set<std::string> infrastructure;
  for (const auto& container : hub_container_images(config)) {
    if (!names_no_hub_container(config, container.host)) continue;
    infrastructure.insert(container.host);
    set_container_image(config, container.host, host + "/untagged/" + container.host);
  }
  ASSERT_TRUE(infrastructure.contains("db") && infrastructure.contains("redis") && infrastructure.contains("gateway"));
  set_container_image(config, "db", host + "/infra/vaultry:15.2");
  set_container_image(config, "redis", host + "/infra/redis:8.10.1@sha256:0123");
  set_container_image(config, "gateway", host + "/infra/caddy@sha256:4567");
  const std::string minio = config.minio.host;
  ASSERT_TRUE(infrastructure.contains(minio));
  set_container_image(config, minio, host + "/infra/broken:1");
  const std::string storage_init = config.minio.init_container_host;
  ASSERT_TRUE(infrastructure.contains(storage_init));
  set_container_image(config, storage_init, host + "/infra/current:3.1");
  const auto& pimsel = hub_service_by_name(config, "pimsel");
  ASSERT_TRUE(pimsel.enabled);
  set_container_image(config, pimsel.host, host + "/team/pimsel:7");

  const std::vector<ImageMove> moves = infrastructure_moves(config, StandInRegistry::options());
  const std::vector<ImageMove> want = {
      {"db", host + "/infra/vaultry:15.2", host + "/infra/vaultry:15.4"},
      // The newest of the same major; a digest in the old reference is dropped from the new one.
      {"redis", host + "/infra/redis:8.10.1@sha256:0123", host + "/infra/redis:8.11.0"},
  };
  EXPECT_EQ(moves, want);
  // A digest alone names no tag, and services are not infrastructure: neither is asked about.
  EXPECT_TRUE(registry.seen_at("/v2/infra/caddy/tags/list").empty());
  EXPECT_TRUE(registry.seen_at("/v2/team/pimsel/tags/list").empty());
  EXPECT_FALSE(registry.seen_at("/v2/infra/broken/tags/list").empty());
}

}  // namespace
}  // namespace zimbrel::core
