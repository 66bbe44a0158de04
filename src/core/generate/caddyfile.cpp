#include "core/generate/caddyfile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/hub.hpp"

namespace zimbrel::core {

namespace {

// Routes sorted in service order, each name once (the first route of a name wins).
std::vector<const GatewayRoute*> in_service_order(std::span<const GatewayRoute> routes) {
  std::vector<const GatewayRoute*> ordered;
  for (const GatewayRoute& route : routes) {
    const bool seen = std::any_of(ordered.begin(), ordered.end(),
                                  [&](const GatewayRoute* other) { return other->name == route.name; });
    if (!seen) ordered.push_back(&route);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const GatewayRoute* a, const GatewayRoute* b) {
    return service_order_key(a->name) < service_order_key(b->name);
  });
  return ordered;
}

void bucket_block(std::string& out, std::string_view bucket, std::string_view storage_host, std::uint16_t storage_port) {
  out += fmt::format("\t@{0} path /{0}*\n", bucket);
  out += fmt::format("\thandle @{} {{ \n", bucket);
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";
}

}  // namespace

std::vector<GatewayRoute> gateway_routes(std::span<const records::ServiceName> deployable,
                                         const records::HubConfig& config) {
  std::vector<GatewayRoute> routes;
  for (records::ServiceName name : deployable) {
    const records::ServiceBlock& block = hub_service_by_name(config, name);
    GatewayRoute route;
    route.name = std::string(name);
    route.host = block.host;
    route.port = block.internal_port;
    for (const auto& [purpose, bucket] : block.buckets) route.buckets.push_back(bucket.bucket_name);
    if (name == "tarrow") {
      const records::ServiceBlock& task = hub_service_by_name(config, "tarrow");
      if (task.enabled && task.image) route.agent_upstream = task.host + "-ricker";
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

std::optional<IdentityRoute> identity_gateway_route(const records::HubConfig& config) {
  const records::OstelBlock* ostel = ostel_block_if_enabled(config);
  if (ostel == nullptr) return std::nullopt;
  return IdentityRoute{ostel->host, ostel->host, ostel->internal_port, {ostel->media_bucket.bucket_name}};
}

std::optional<MediaRoute> media_gateway_route(const records::HubConfig& config) {
  const records::ServiceBlock* lumbry = find_hub_service(config, "lumbry");
  if (!config.livekit || lumbry == nullptr || !lumbry->enabled || !lumbry->image) return std::nullopt;
  return MediaRoute{config.livekit->host, config.livekit->signal_port, 7880};
}

std::expected<std::string, UnsafeNameError> render_caddyfile(std::span<const GatewayRoute> routes,
                                                             const std::optional<IdentityRoute>& identity,
                                                             std::string_view storage_host,
                                                             std::uint16_t storage_port,
                                                             const std::optional<MediaRoute>& media) {
  for (const GatewayRoute& route : routes) {
    for (const std::string& bucket : route.buckets) {
      if (!is_plain_name(bucket)) return std::unexpected(UnsafeNameError{route.name, "bucket", bucket});
    }
  }
  if (identity) {
    for (const std::string& bucket : identity->buckets) {
      if (!is_plain_name(bucket)) return std::unexpected(UnsafeNameError{identity->name, "bucket", bucket});
    }
  }
  const std::vector<const GatewayRoute*> ordered = in_service_order(routes);

  std::string out = "http:// {\n";
  out += "\theader {\n";
  for (std::string_view line : {"-Server", "X-Forwarded-Proto {scheme}", "X-Forwarded-For {remote}",
                                "X-Forwarded-Port {server_port}", "X-Forwarded-Host {host}"}) {
    out += fmt::format("\t\t{}\n", line);
  }
  const std::pair<std::string_view, std::string_view> cross_origin[] = {
      {">Access-Control-Allow-Origin", "{header.Origin}"},
      {">Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
      {">Access-Control-Allow-Headers",
       "Origin, Content-Type, Accept, Authorization, X-Requested-With, Range, x-host-override, x-amz-content-sha256, "
       "x-amz-date, x-amz-user-agent, x-amz-request-id, x-amz-security-token, x-amz-acl"},
      {">Access-Control-Expose-Headers",
       "ETag, Content-Length, Content-Range, Accept-Ranges, x-amz-meta-dir, x-amz-request-id, x-amz-id-2"},
      {">Access-Control-Max-Age", "86400"},
      {"Timing-Allow-Origin", "*"},
  };
  for (const auto& [name, value] : cross_origin) out += fmt::format("\t\t{} \"{}\"\n", name, value);
  out += "\t}\n\n";

  out += "\t@options {\n\t\tmethod OPTIONS\n\t}\n\thandle @options {\n\t\trespond 204\n\t}\n\n";
  out += "\t@internal_hooks path_regexp ^/[^/]+/_tarrow(/|$)\n\thandle @internal_hooks {\n\t\trespond 404\n\t}\n\n";

  for (const GatewayRoute* route : ordered) {
    if (!route->agent_upstream) continue;
    out += fmt::format("\t@{0}_agent path /{0}/agent /{0}/agent/* /{0}/agi /{0}/agi/*\n", route->host);
    out += fmt::format("\thandle @{}_agent {{\n", route->host);
    out += fmt::format("\t\treverse_proxy {}:{}\n", *route->agent_upstream, route->agent_port);
    out += "\t}\n\n";
  }
  for (const GatewayRoute* route : ordered) {
    out += fmt::format("\t@{0} path /{0}*\n", route->host);
    out += fmt::format("\thandle @{} {{ \n", route->host);
    out += fmt::format("\t\treverse_proxy {}:{}\n", route->host, route->port);
    out += "\t}\n\n";
  }
  for (const GatewayRoute* route : ordered) {
    for (const std::string& bucket : route->buckets) bucket_block(out, bucket, storage_host, storage_port);
  }
  if (identity) {
    out += fmt::format("\t@{0} path /{0} /{0}/*\n", identity->name);
    out += fmt::format("\thandle @{} {{\n", identity->name);
    out += fmt::format("\t\treverse_proxy {}:{}\n", identity->host, identity->port);
    out += "\t}\n\n";
    out += "\t@wellknown path /.well-known/*\n";
    out += "\thandle @wellknown {\n";
    out += fmt::format("\t\trewrite * /{}{{uri}}\n", identity->name);
    out += fmt::format("\t\treverse_proxy {}:{}\n", identity->host, identity->port);
    out += "\t}\n\n";
    for (const std::string& bucket : identity->buckets) bucket_block(out, bucket, storage_host, storage_port);
  }
  out += "\t@minio path /minio/*\n\thandle @minio {\n";
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";
  out += "\t@rustfs path /rustfs/*\n\thandle @rustfs {\n\t\turi strip_prefix /rustfs\n";
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";
  out += "}\n";
  if (media) {
    out += fmt::format("\n:{} {{\n", media->signal_port);
    out += fmt::format("\treverse_proxy {}:{}\n", media->host, media->upstream_port);
    out += "}\n";
  }
  return out;
}

std::expected<std::string, UnsafeNameError> render_hub_caddyfile(const records::HubConfig& config,
                                                                 std::span<const records::ServiceName> deployable) {
  const std::vector<GatewayRoute> routes = gateway_routes(deployable, config);
  return render_caddyfile(routes, identity_gateway_route(config), config.minio.host, config.minio.internal_port,
                          media_gateway_route(config));
}

}  // namespace zimbrel::core
