/*
 * Turns a hub's configuration into the text of its gateway's Caddyfile and returns it, without
 * touching the disk. render_hub_caddyfile derives plain route, identity, media and TLS values from
 * the configuration and hands them to render_caddyfile, which can also be called with values made
 * by hand. That function first checks the served names and bucket names, then writes the shared
 * directives once into a single block. Without TLS the block becomes one plain HTTP site; with TLS
 * it becomes a snippet that several sites import. The media server's site is added last in both
 * cases.
 */
#include "core/generate/caddyfile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/engine/hosts.hpp"

namespace zimbrel::core {

namespace {

// Routes sorted in service order, each name once (the first route of a name wins).
std::vector<const GatewayRoute*> in_service_order(std::span<const GatewayRoute> routes) {
  // The result points into the caller's routes, so these must outlive it.
  std::vector<const GatewayRoute*> ordered;
  for (const GatewayRoute& route : routes) {
    // For the names b, a, b the second b is dropped even when its host or buckets differ, since
    // only the name is compared. Two blocks with the same matcher name would otherwise reach the
    // text.
    const bool seen = std::any_of(ordered.begin(), ordered.end(),
                                  [&](const GatewayRoute* other) { return other->name == route.name; });
    if (!seen) ordered.push_back(&route);
  }
  // The sort is stable, so routes with equal order keys stay in the order they were given.
  std::stable_sort(ordered.begin(), ordered.end(), [](const GatewayRoute* a, const GatewayRoute* b) {
    return service_order_key(a->name) < service_order_key(b->name);
  });
  return ordered;
}

// The bucket name goes into the text unescaped, both as matcher name and as path, so it must have
// passed is_plain_name first. The path is proxied unchanged, which leaves the bucket name in front
// of the object's key for the storage server. For bucket "media", host "store" and port 9000 this
// gives "@media path /media*" and "reverse_proxy store:9000".
void bucket_block(std::string& out, std::string_view bucket, std::string_view storage_host, std::uint16_t storage_port) {
  out += fmt::format("\t@{0} path /{0}*\n", bucket);
  out += fmt::format("\thandle @{} {{ \n", bucket);
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";
}

// A name a site of the gateway may be written for: a host name, an IPv4 address or an IPv6 address.
bool is_site_name(std::string_view name) {
  // 253 characters is the longest a DNS name can be when written out.
  if (name.empty() || name.size() > 253) return false;
  // A colon marks the name as IPv6; dots are let through for forms such as ::ffff:10.0.0.1. A host
  // with a port, such as "hub:8080", is refused here because "u" is not a hex digit. Only the
  // characters are checked, which keeps spaces, braces and line ends out of the Caddyfile.
  if (name.find(':') != std::string_view::npos) {
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  if (name.front() == '-' || name.front() == '.' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
  });
}

// Names keep the order of their first insertion, and render_caddyfile relies on it when it picks
// the first address for default_sni.
void add_once(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// Joins names into one site header, such as "localhost, hub.lan". IPv6 addresses go through
// bracket_ipv6 because a bare colon in a site address would start a port. An empty list gives an
// empty header, so callers test for that first.
std::string site_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += bracket_ipv6(name);
  }
  return out;
}

// Plain HTTP is sent to HTTPS on the same host: to the published HTTPS port when the request came
// in on the published HTTP port, else (the mesh, or no port published apart) to the default port.
std::string redirect_site(const GatewayTls& tls) {
  std::string out = "http:// {\n";
  // 443 is what https implies, so the target needs no port.
  if (tls.https_port == 443) {
    out += "\tredir https://{host}{uri} 308\n";
  } else if (tls.http_port && *tls.http_port != 80) {
    // With HTTP on 8080 and HTTPS on 8443, a request for hub.lan:8080 goes to hub.lan:8443, while
    // one for plain hub.lan goes to hub.lan on the default port. Caddy's {host} leaves the port
    // out, so the port is matched on the Host header itself. Status 308 keeps the method and body
    // of the request.
    out += fmt::format("\t@published header_regexp Host :{}$\n", *tls.http_port);
    out += fmt::format("\tredir @published https://{{host}}:{}{{uri}} 308\n", tls.https_port);
    out += "\tredir https://{host}{uri} 308\n";
  } else {
    // With HTTP on port 80 or not published, the Host header carries no port that could tell the
    // two ways in apart, so each redirect names the HTTPS port.
    out += fmt::format("\tredir https://{{host}}:{}{{uri}} 308\n", tls.https_port);
  }
  out += "}\n";
  return out;
}

}  // namespace

bool gateway_name_is_public(const records::AdvertisedHost& host) {
  if (host.kind != records::HostCategory::Fqdn && host.kind != records::HostCategory::VerifiedFqdn) return false;
  // The recorded kind is not enough: the category is worked out again from the text, so an address
  // or single label recorded as Fqdn still counts as local.
  const records::HostCategory shape = host_category(host.host);
  if (shape != records::HostCategory::Fqdn) return false;
  // Public authorities do not issue certificates for these local suffixes. The leading dot makes a
  // whole label match: "nas.lan" is local, "hub.atlan" is not.
  for (std::string_view local : {".localhost", ".local", ".internal", ".home.arpa", ".lan"}) {
    if (host.host.ends_with(local)) return false;
  }
  return true;
}

std::optional<GatewayTls> gateway_tls(const records::HubConfig& config) {
  // The empty result is what makes render_caddyfile write a plain HTTP gateway.
  if (!config.gateway.ssl) return std::nullopt;
  GatewayTls tls;
  // A missing HTTPS port counts as 443, but a missing HTTP port stays empty, because redirect_site
  // treats "not published" as a case of its own.
  tls.https_port = config.gateway.exposed_https_port.value_or(443);
  tls.http_port = config.gateway.exposed_http_port;
  add_once(tls.local_names, "localhost");
  // The gateway's host is added without a test for empty, and render_caddyfile refuses an empty
  // name in this list.
  add_once(tls.local_names, config.gateway.host);
  tls.internal_name = config.gateway.host;
  if (config.mesh && config.mesh->enabled && !config.mesh->hostname.empty())
    add_once(tls.local_names, config.mesh->hostname);
  if (config.ostel) {
    for (const records::AdvertisedHost& host : config.ostel->advertised_hosts) {
      if (gateway_name_is_public(host)) {
        add_once(tls.public_names, host.host);
      } else {
        add_once(tls.local_names, host.host);
      }
    }
  }
  // The name the hub's own address is shown under.
  if (config.domain && !config.domain->empty()) {
    // The domain comes without a recorded kind, so its own category stands in for one and the
    // shared rule can sort it like an advertised host.
    const records::AdvertisedHost domain{*config.domain, host_category(*config.domain)};
    add_once(gateway_name_is_public(domain) ? tls.public_names : tls.local_names, domain.host);
  }
  return tls;
}

std::vector<GatewayRoute> gateway_routes(std::span<const records::ServiceName> deployable,
                                         const records::HubConfig& config) {
  std::vector<GatewayRoute> routes;
  for (records::ServiceName name : deployable) {
    const records::ServiceBlock& block = hub_service_by_name(config, name);
    GatewayRoute route;
    route.name = std::string(name);
    route.host = block.host;
    route.port = block.internal_port;
    // Only the bucket names matter for routing; the purposes they are filed under are dropped.
    for (const auto& [purpose, bucket] : block.buckets) route.buckets.push_back(bucket.bucket_name);
    if (name == "tarrow") {
      const records::ServiceBlock& task = hub_service_by_name(config, "tarrow");
      // A host "hub-tarrow" gives the upstream "hub-tarrow-ricker", on the route's default port
      // 8080. When the service is off or has no image the upstream stays empty, no agent block is
      // written, and the agent paths fall to the service's own block.
      if (task.enabled && task.image) route.agent_upstream = task.host + "-ricker";
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

std::optional<IdentityRoute> identity_gateway_route(const records::HubConfig& config) {
  const records::OstelBlock* ostel = ostel_block_if_enabled(config);
  if (ostel == nullptr) return std::nullopt;
  // The host serves as the name too, so the public path prefix equals the identity server's host
  // name.
  return IdentityRoute{ostel->host, ostel->host, ostel->internal_port, {ostel->media_bucket.bucket_name}};
}

std::optional<MediaRoute> media_gateway_route(const records::HubConfig& config) {
  const records::ServiceBlock* lumbry = find_hub_service(config, "lumbry");
  // The media route needs both the livekit block and an enabled lumbry with an image; if one is
  // absent, no signal port is opened on the gateway.
  if (!config.livekit || lumbry == nullptr || !lumbry->enabled || !lumbry->image) return std::nullopt;
  return MediaRoute{config.livekit->host, config.livekit->signal_port, 7880};
}

std::expected<std::string, UnsafeNameError> render_caddyfile(std::span<const GatewayRoute> routes,
                                                             const std::optional<IdentityRoute>& identity,
                                                             std::string_view storage_host,
                                                             std::uint16_t storage_port,
                                                             const std::optional<MediaRoute>& media,
                                                             const std::optional<GatewayTls>& tls) {
  // Names are checked before the first line is written, because they are pasted in unescaped and a
  // space or brace would change the meaning of the text.
  if (tls) {
    for (const auto* names : {&tls->local_names, &tls->public_names}) {
      for (const std::string& name : *names) {
        if (!is_site_name(name)) return std::unexpected(UnsafeNameError{"gateway", "host", name});
      }
    }
    // An empty internal name is allowed here and means that no plain HTTP site is written for it.
    if (!tls->internal_name.empty() && !is_site_name(tls->internal_name))
      return std::unexpected(UnsafeNameError{"gateway", "host", tls->internal_name});
  }
  // Each given route is checked, even a duplicate that in_service_order drops afterwards.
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

  std::string out;
  out += "\theader {\n";
  for (std::string_view line : {"-Server", "X-Forwarded-Proto {scheme}", "X-Forwarded-For {remote}",
                                "X-Forwarded-Port {server_port}", "X-Forwarded-Host {host}"}) {
    out += fmt::format("\t\t{}\n", line);
  }
  // The ">" prefix makes Caddy set the field when the response is sent, replacing what the service
  // set. Without it both values could go out, and browsers reject a doubled
  // Access-Control-Allow-Origin.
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
  // The quotes keep a value with spaces together as one Caddyfile argument.
  for (const auto& [name, value] : cross_origin) out += fmt::format("\t\t{} \"{}\"\n", name, value);
  out += "\t}\n\n";

  // Preflight requests are answered here and do not reach a service; the header block above
  // supplies their CORS fields.
  out += "\t@options {\n\t\tmethod OPTIONS\n\t}\n\thandle @options {\n\t\trespond 204\n\t}\n\n";
  // Hides /x/_tarrow and /x/_tarrow/y from outside, while /x/_tarrowy passes, because the name
  // must end at a slash or at the end of the path.
  out += "\t@internal_hooks path_regexp ^/[^/]+/_tarrow(/|$)\n\thandle @internal_hooks {\n\t\trespond 404\n\t}\n\n";

  // These paths also match the service's own /host* matcher and only one of several sibling handle
  // blocks runs, so the agent blocks must come before the service blocks.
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
    // The identity server expects its prefix on each path, while clients look for well-known
    // documents at the root. With the name "ident", /.well-known/x becomes /ident/.well-known/x;
    // {uri} brings its own leading slash.
    out += fmt::format("\t\trewrite * /{}{{uri}}\n", identity->name);
    out += fmt::format("\t\treverse_proxy {}:{}\n", identity->host, identity->port);
    out += "\t}\n\n";
    for (const std::string& bucket : identity->buckets) bucket_block(out, bucket, storage_host, storage_port);
  }
  out += "\t@minio path /minio/*\n\thandle @minio {\n";
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";
  // Both prefixes lead to the same storage address, but this one is stripped: /rustfs/a arrives as
  // /a, while /minio/a arrives unchanged.
  out += "\t@rustfs path /rustfs/*\n\thandle @rustfs {\n\t\turi strip_prefix /rustfs\n";
  out += fmt::format("\t\treverse_proxy {}:{}\n", storage_host, storage_port);
  out += "\t}\n\n";

  std::string text;
  if (!tls) {
    text = "http:// {\n" + out + "}\n";
  } else {
    // The routes once, as a snippet that every HTTPS site imports.
    text = "{\n\tskip_install_trust\n\tauto_https disable_redirects\n";
    // A client that asks for an address sends no name, and behind the engine's port publishing the
    // gateway cannot tell which address was asked: the first one is served then.
    const auto address = std::find_if(tls->local_names.begin(), tls->local_names.end(), [](const std::string& name) {
      return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
    });
    if (address != tls->local_names.end()) text += fmt::format("\tdefault_sni {}\n", *address);
    text += "\tstorage file_system {\n";
    // kGatewayRootCertificate lies under this same root, so the two must change together.
    text += fmt::format("\t\troot {}/caddy\n", kGatewayDataFolder);
    text += "\t}\n}\n\n(hub_routes) {\n" + out + "}\n";
    if (!tls->local_names.empty()) {
      text += fmt::format("\n{} {{\n\ttls internal\n\timport hub_routes\n}}\n", site_names(tls->local_names));
    }
    // With no tls line, Caddy obtains these certificates from a public authority by itself.
    if (!tls->public_names.empty()) {
      text += fmt::format("\n{} {{\n\timport hub_routes\n}}\n", site_names(tls->public_names));
    }
    if (!tls->internal_name.empty()) text += fmt::format("\nhttp://{} {{\n\timport hub_routes\n}}\n", tls->internal_name);
    // Caddy's own redirects are turned off above, since they would not know the published port.
    text += "\n" + redirect_site(*tls);
  }
  out = std::move(text);
  if (media) {
    // This site does not import the shared routes, so none of the headers, hooks or path rules
    // above apply on the signal port.
    out += fmt::format("\n:{} {{\n", media->signal_port);
    out += fmt::format("\treverse_proxy {}:{}\n", media->host, media->upstream_port);
    out += "}\n";
  }
  return out;
}

std::expected<std::string, UnsafeNameError> render_hub_caddyfile(const records::HubConfig& config,
                                                                 std::span<const records::ServiceName> deployable) {
  // The storage address is the minio block's host and internal port, as the gateway reaches it
  // from inside the stack. Identity and media are empty when switched off, and their blocks are
  // then left out.
  const std::vector<GatewayRoute> routes = gateway_routes(deployable, config);
  return render_caddyfile(routes, identity_gateway_route(config), config.minio.host, config.minio.internal_port,
                          media_gateway_route(config), gateway_tls(config));
}

}  // namespace zimbrel::core
