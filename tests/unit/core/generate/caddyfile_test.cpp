/*
 * Pins the Caddyfile text that the gateway renderer gives for a hub. Some tests load a hub from a
 * YAML fixture and check the step from config to route and TLS records; others build those records
 * by hand and pass them to render_caddyfile. Expected texts are put together from site_head, the
 * route blocks and storage_blocks in the order the renderer must keep, so a moved block fails like
 * a changed one. Names that cannot stand in the file as one plain word must give an error in place
 * of a text.
 */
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

// A render error becomes an exception, which gtest reports as a failure with its message, so
// callers use the text unchecked.
std::string caddyfile_of(const HubConfig& config) {
  auto text = render_hub_caddyfile(config, enabled_service_names(config));
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

// The name doubles as the host, so route("pimsel", 8000) is proxied to pimsel:8000.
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
  // A field starting with `>` is set by Caddy when the response is written, so it replaces a CORS
  // header from the service behind. The hooks pattern wants `_tarrow` as the whole second path
  // segment: /pimsel/_tarrow and /pimsel/_tarrow/x get the 404, /pimsel/_tarrowx does not.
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
  // Doubled braces are fmt's way to write one brace. The two blocks differ in the prefix: /minio/a
  // is passed on unchanged, while /rustfs/a reaches the store as /a.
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

// The routes go in as ourown, pimsel, tarrow and must come out as tarrow, pimsel, ourown, so the
// order does not depend on the caller. Of the two pimsel routes the first wins: neither port 1111
// nor the bucket `ignored` may show up. Bucket blocks follow the services and lead to the store.
TEST(Caddyfile, RoutesInServiceOrderOncePerName) {
  GatewayRoute tarrow = route("tarrow", 8080, {"tarrow-uploads", "tarrow-archive"});
  // The agent block has to stand before the general one, because `/tarrow*` matches /tarrow/agent
  // too.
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
  // The first port is the one the gateway listens on, the second the one it proxies to, hence
  // `:7881` in front of livekit:7880. This site stands after the closing brace of the main one.
  const MediaRoute media{"livekit", 7881, 7880};
  auto text = render_caddyfile({}, identity, "store", 9100, media);
  ASSERT_TRUE(text.has_value());
  // The rewrite puts the identity server's prefix in front: /.well-known/x is asked for as
  // /ostel/.well-known/x.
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
  // Taking lumbry's image away is enough to drop the media route, although the livekit block is
  // still there.
  hub_service_by_name_mut(config, "lumbry").image.reset();
  EXPECT_EQ(identity_gateway_route(config), std::nullopt);
  EXPECT_EQ(media_gateway_route(config), std::nullopt);
  config.livekit.reset();
  EXPECT_EQ(media_gateway_route(config), std::nullopt);
}

TEST(Caddyfile, BucketNamesThatAreNotPlainAreRefused) {
  // Bucket names are written into matcher names and paths as they are, so a space, brace or line
  // break would change the file's structure. `ok-bucket` stands in front so that the check has to
  // go past the first name.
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

// The routes of the plain site, without its head and end.
std::string routes_body(std::string_view plain) {
  // Takes off the ten bytes of the opening line and the final brace with its line end. The input
  // must end with the main site: with a media site after it, the wrong brace would be cut.
  std::string body(plain);
  body.erase(0, std::string_view("http:// {\n").size());
  body.erase(body.size() - 2);
  return body;
}

TEST(Caddyfile, HttpsServesTheNamesWithTheirAuthorityAndRedirectsPlainHttp) {
  GatewayTls tls;
  tls.local_names = {"localhost", "gateway", "192.168.1.5", "fe80::1"};
  tls.public_names = {"hub.example.com"};
  tls.https_port = 2755;
  tls.http_port = 2754;
  tls.internal_name = "gateway";
  const std::vector<GatewayRoute> routes = {route("pimsel", 8000)};
  auto plain = render_caddyfile(routes, std::nullopt, "rustfs", 9000, std::nullopt);
  auto secure = render_caddyfile(routes, std::nullopt, "rustfs", 9000, MediaRoute{"livekit", 7881, 7880}, tls);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(secure.has_value()) << secure.error().message();
  EXPECT_EQ(*secure,
            "{\n\tskip_install_trust\n\tauto_https disable_redirects\n\tdefault_sni 192.168.1.5\n"
            "\tstorage file_system {\n"
            "\t\troot /data/caddy\n\t}\n}\n\n"
            "(hub_routes) {\n" +
                routes_body(*plain) +
                "}\n\n"
                "localhost, gateway, 192.168.1.5, [fe80::1] {\n\ttls internal\n\timport hub_routes\n}\n\n"
                "hub.example.com {\n\timport hub_routes\n}\n\n"
                "http://gateway {\n\timport hub_routes\n}\n\n"
                "http:// {\n"
                "\t@published header_regexp Host :2754$\n"
                "\tredir @published https://{host}:2755{uri} 308\n"
                "\tredir https://{host}{uri} 308\n"
                "}\n\n"
                ":7881 {\n\treverse_proxy livekit:7880\n}\n");
}

TEST(Caddyfile, PlainHttpIsSentToThePublishedHttpsPort) {
  struct Case {
    std::optional<std::uint16_t> http_port;
    std::uint16_t https_port;
    std::string redirect;
  };
  // Clients leave port 80 out of Host, so a rule on that port would not match, and 443 needs no
  // port in the target. A missing http_port gives the same as 80. Two rules appear only when both
  // ports are unusual, as with 8080 and 8443.
  const Case cases[] = {
      {2754, 443, "\tredir https://{host}{uri} 308\n"},
      {std::nullopt, 443, "\tredir https://{host}{uri} 308\n"},
      {80, 8443, "\tredir https://{host}:8443{uri} 308\n"},
      {std::nullopt, 8443, "\tredir https://{host}:8443{uri} 308\n"},
      {8080, 8443,
       "\t@published header_regexp Host :8080$\n\tredir @published https://{host}:8443{uri} 308\n"
       "\tredir https://{host}{uri} 308\n"},
  };
  for (const Case& c : cases) {
    GatewayTls tls;
    tls.local_names = {"localhost"};
    tls.http_port = c.http_port;
    tls.https_port = c.https_port;
    auto text = render_caddyfile({}, std::nullopt, "rustfs", 9000, std::nullopt, tls);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->ends_with("\nhttp:// {\n" + c.redirect + "}\n")) << *text;
    EXPECT_EQ(text->find("http://localhost"), std::string::npos);
  }
}

TEST(Caddyfile, TheHubsNamesAreSplitByWhoVouchesForThem) {
  HubConfig config = testing::load_hub("hub_full.yaml");
  EXPECT_EQ(gateway_tls(config), std::nullopt);
  EXPECT_EQ(caddyfile_of(config).rfind("http:// {\n", 0), 0u);

  config.gateway.ssl = true;
  config.gateway.exposed_http_port = 2754;
  config.gateway.exposed_https_port = 2755;
  using records::HostCategory;
  // Two entries are traps: box.home.arpa carries the category Fqdn but belongs to a local domain,
  // and hub.example.com comes twice.
  config.ostel->advertised_hosts = {
      {"localhost", HostCategory::Loopback},      {"192.168.1.5", HostCategory::Private},
      {"hub.example.com", HostCategory::Fqdn},    {"hub.example.org", HostCategory::VerifiedFqdn},
      {"nas.local", HostCategory::MdnsName},      {"box.home.arpa", HostCategory::Fqdn},
      {"node.tail1.ts.net", HostCategory::OtherMesh}, {"workstation", HostCategory::BareHostname},
      {"203.0.113.7", HostCategory::Public},      {"hub.example.com", HostCategory::Fqdn},
  };
  ASSERT_TRUE(config.mesh.has_value());
  config.mesh->enabled = false;
  const auto tls = gateway_tls(config);
  ASSERT_TRUE(tls.has_value());
  // localhost and the gateway's host lead, then the advertised hosts keep their order. What is not
  // a public domain name lands here, even the public address 203.0.113.7.
  EXPECT_EQ(tls->local_names, (std::vector<std::string>{"localhost", config.gateway.host, "192.168.1.5", "nas.local",
                                                        "box.home.arpa", "node.tail1.ts.net", "workstation",
                                                        "203.0.113.7"}));
  EXPECT_EQ(tls->public_names, (std::vector<std::string>{"hub.example.com", "hub.example.org"}))
      << "the hub's domain, hub.example.org, is among them once";
  EXPECT_EQ(tls->https_port, 2755);
  EXPECT_EQ(tls->http_port, std::optional<std::uint16_t>(2754));
  EXPECT_EQ(tls->internal_name, config.gateway.host);

  // The mesh node's name is served with the gateway's own authority.
  config.mesh->enabled = true;
  config.mesh->hostname = "hubnode";
  const auto meshed = gateway_tls(config);
  ASSERT_TRUE(meshed.has_value());
  // The mesh name goes in at index 2, after localhost and the gateway's host and before the
  // advertised ones.
  EXPECT_EQ(meshed->local_names[2], "hubnode");
  // A local domain is served with the gateway's own authority.
  config.domain = "hub.internal";
  const auto local_domain = gateway_tls(config);
  ASSERT_TRUE(local_domain.has_value());
  EXPECT_EQ(local_domain->local_names.back(), "hub.internal");
  config.domain = "hub.example.org";
  const std::string text = caddyfile_of(config);
  EXPECT_NE(text.find("\nhub.example.com, hub.example.org {\n\timport hub_routes\n}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ttls internal\n"), std::string::npos);
}

TEST(Caddyfile, NamesThatAreNotHostNamesAreRefused) {
  // `[::1]` is refused because addresses are given bare and get their brackets from the renderer.
  for (const char* bad : {"a b", "x {\n\trespond 200", "", "-lead", "evil.com,other", "[::1]", "hub/path", "h\tx"}) {
    GatewayTls tls;
    tls.local_names = {"localhost", bad};
    auto text = render_caddyfile({}, std::nullopt, "rustfs", 9000, std::nullopt, tls);
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_EQ(text.error(), (UnsafeNameError{"gateway", "host", bad}));
    // The local list is mended first, so the second failure can come only from the public one.
    tls.local_names = {"localhost"};
    tls.public_names = {bad};
    EXPECT_FALSE(render_caddyfile({}, std::nullopt, "rustfs", 9000, std::nullopt, tls).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zimbrel::core
