#include "core/generate/caddyfile.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "generate_fixture.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using records::HubConfig;

std::string caddyfile_of(const HubConfig& config) {
  auto text = render_hub_caddyfile(config, enabled_service_names(config));
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

GatewayRoute route(std::string name, std::uint16_t port, std::vector<std::string> buckets = {}) {
  GatewayRoute r;
  r.name = name;
  r.host = name;
  r.port = port;
  r.buckets = std::move(buckets);
  return r;
}

// The text every site holds, from its head to the end of the internal hooks block.
std::string site_head() {
  return "http:// {\n"
         "\theader {\n"
         "\t\t-Server\n"
         "\t\tX-Forwarded-Proto {scheme}\n"
         "\t\tX-Forwarded-For {remote}\n"
         "\t\tX-Forwarded-Port {server_port}\n"
         "\t\tX-Forwarded-Host {host}\n"
         "\t\t>Access-Control-Allow-Origin \"{header.Origin}\"\n"
         "\t\t>Access-Control-Allow-Methods \"GET, POST, PUT, PATCH, DELETE, OPTIONS\"\n"
         "\t\t>Access-Control-Allow-Headers \"Origin, Content-Type, Accept, Authorization, X-Requested-With, Range, "
         "x-host-override, x-amz-content-sha256, x-amz-date, x-amz-user-agent, x-amz-request-id, "
         "x-amz-security-token, x-amz-acl\"\n"
         "\t\t>Access-Control-Expose-Headers \"ETag, Content-Length, Content-Range, Accept-Ranges, x-amz-meta-dir, "
         "x-amz-request-id, x-amz-id-2\"\n"
         "\t\t>Access-Control-Max-Age \"86400\"\n"
         "\t\tTiming-Allow-Origin \"*\"\n"
         "\t}\n"
         "\n"
         "\t@options {\n"
         "\t\tmethod OPTIONS\n"
         "\t}\n"
         "\thandle @options {\n"
         "\t\trespond 204\n"
         "\t}\n"
         "\n"
         "\t@internal_hooks path_regexp ^/[^/]+/_tarrow(/|$)\n"
         "\thandle @internal_hooks {\n"
         "\t\trespond 404\n"
         "\t}\n"
         "\n";
}

std::string storage_blocks(std::string_view host, int port) {
  return fmt::format(
      "\t@minio path /minio/*\n\thandle @minio {{\n\t\treverse_proxy {0}:{1}\n\t}}\n\n"
      "\t@rustfs path /rustfs/*\n\thandle @rustfs {{\n\t\turi strip_prefix /rustfs\n\t\treverse_proxy {0}:{1}\n\t}}\n\n",
      host, port);
}

TEST(Caddyfile, GoldenTexts) {
  testing::expect_golden("minimal.Caddyfile", caddyfile_of(testing::load_hub("hub_minimal.yaml")));
  testing::expect_golden("full.Caddyfile", caddyfile_of(testing::load_hub("hub_full.yaml")));
}

TEST(Caddyfile, NothingOnGivesOnlyTheFixedBlocks) {
  auto text = render_caddyfile({}, std::nullopt, "rustfs", 9000, std::nullopt);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, site_head() + storage_blocks("rustfs", 9000) + "}\n");
}

TEST(Caddyfile, RoutesInServiceOrderOncePerName) {
  GatewayRoute tarrow = route("tarrow", 8080, {"tarrow-uploads", "tarrow-archive"});
  tarrow.agent_upstream = "tarrow-ricker";
  const std::vector<GatewayRoute> routes = {route("ourown", 9090), route("pimsel", 8000), tarrow,
                                            route("pimsel", 1111, {"ignored"})};
  auto text = render_caddyfile(routes, std::nullopt, "rustfs", 9000, std::nullopt);
  ASSERT_TRUE(text.has_value());
  const std::string expected =
      site_head() +
      "\t@tarrow_agent path /tarrow/agent /tarrow/agent/* /tarrow/agi /tarrow/agi/*\n"
      "\thandle @tarrow_agent {\n\t\treverse_proxy tarrow-ricker:8080\n\t}\n\n"
      "\t@tarrow path /tarrow*\n\thandle @tarrow { \n\t\treverse_proxy tarrow:8080\n\t}\n\n"
      "\t@pimsel path /pimsel*\n\thandle @pimsel { \n\t\treverse_proxy pimsel:8000\n\t}\n\n"
      "\t@ourown path /ourown*\n\thandle @ourown { \n\t\treverse_proxy ourown:9090\n\t}\n\n"
      "\t@tarrow-uploads path /tarrow-uploads*\n\thandle @tarrow-uploads { \n\t\treverse_proxy rustfs:9000\n\t}\n\n"
      "\t@tarrow-archive path /tarrow-archive*\n\thandle @tarrow-archive { \n\t\treverse_proxy rustfs:9000\n\t}\n\n" +
      storage_blocks("rustfs", 9000) + "}\n";
  EXPECT_EQ(*text, expected);
}

TEST(Caddyfile, IdentityServerAndMediaServer) {
  const IdentityRoute identity{"ostel", "ostel", 8000, {"ostel-media"}};
  const MediaRoute media{"livekit", 7881, 7880};
  auto text = render_caddyfile({}, identity, "store", 9100, media);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, site_head() +
                       "\t@ostel path /ostel /ostel/*\n\thandle @ostel {\n\t\treverse_proxy ostel:8000\n\t}\n\n"
                       "\t@wellknown path /.well-known/*\n\thandle @wellknown {\n\t\trewrite * /ostel{uri}\n"
                       "\t\treverse_proxy ostel:8000\n\t}\n\n"
                       "\t@ostel-media path /ostel-media*\n\thandle @ostel-media { \n\t\treverse_proxy store:9100\n\t}\n\n" +
                       storage_blocks("store", 9100) + "}\n\n:7881 {\n\treverse_proxy livekit:7880\n}\n");
}

TEST(Caddyfile, RoutesOfTheHub) {
  HubConfig config = testing::load_hub("hub_full.yaml");
  const auto routes = gateway_routes(enabled_service_names(config), config);
  ASSERT_EQ(routes.size(), 5u);
  EXPECT_EQ(routes[0], (GatewayRoute{"tarrow", "tarrow", 8080, {"tarrow-uploads", "tarrow-archive"}, "tarrow-ricker", 8080}));
  EXPECT_EQ(routes[1], (GatewayRoute{"cobbard", "cobbard", 8000, {}, std::nullopt, 8080}));
  EXPECT_EQ(identity_gateway_route(config), (IdentityRoute{"ostel", "ostel", 8000, {"ostel-media"}}));
  EXPECT_EQ(media_gateway_route(config), (MediaRoute{"livekit", 7880, 7880}));

  config.ostel->enabled = false;
  hub_service_by_name_mut(config, "lumbry").image.reset();
  EXPECT_EQ(identity_gateway_route(config), std::nullopt);
  EXPECT_EQ(media_gateway_route(config), std::nullopt);
  config.livekit.reset();
  EXPECT_EQ(media_gateway_route(config), std::nullopt);
}

TEST(Caddyfile, BucketNamesThatAreNotPlainAreRefused) {
  for (const char* bad : {"a b", "x}\n\treverse_proxy evil:1", "", "../up"}) {
    auto text = render_caddyfile(std::vector<GatewayRoute>{route("pimsel", 8000, {"ok-bucket", bad})}, std::nullopt,
                                 "rustfs", 9000, std::nullopt);
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_EQ(text.error(), (UnsafeNameError{"pimsel", "bucket", bad}));
    auto identity = render_caddyfile({}, IdentityRoute{"ostel", "ostel", 8000, {bad}}, "rustfs", 9000, std::nullopt);
    ASSERT_FALSE(identity.has_value()) << bad;
    EXPECT_EQ(identity.error().service, "ostel");
  }
}

}  // namespace
}  // namespace zimbrel::core
