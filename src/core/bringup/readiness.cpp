/*
 * Lists the local URLs of a hub's services and polls them until they answer. hub_local_urls()
 * builds one row per URL, and wait_until_ready() then runs passes in which the rows not yet ready
 * are probed in parallel, each task writing to its own row. The coordination server's discovery
 * row gets an extra check of the token endpoint it advertises. The JSON writers render the rows.
 */
#include "core/bringup/readiness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/generate/compose_file.hpp"
#include "core/config/hub.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace {

// This label also identifies the row: readiness_probe() applies the token endpoint check to the
// row whose name equals it.
constexpr std::string_view discovery_label = "plenn";
constexpr std::string_view discovery_path = ".well-known/plenn";

ReadyRow ready_row_from(const LocalUrlEntry& entry) {
  return ReadyRow{entry.label, entry.url, std::nullopt, false, std::nullopt};
}

}  // namespace

std::optional<std::vector<ReadyRow>> hub_local_urls(const records::HubConfig& config) {
  const auto& gateway = config.gateway;
  // With neither port published, nothing can be reached from this machine. That is nullopt,
  // distinct from an empty list.
  if (!gateway.exposed_http_port && !gateway.exposed_https_port) return std::nullopt;
  // The scheme follows `ssl` alone, and the matching port falls back to the scheme's default.
  // Without ssl, a published HTTP port of 8080 gives plain HTTP on localhost port 8080.
  const std::string base =
      gateway.ssl ? fmt::format("https://localhost:{}", gateway.exposed_https_port.value_or(443))
                  : fmt::format("http://localhost:{}", gateway.exposed_http_port.value_or(80));
  std::vector<ReadyRow> rows;
  const auto add = [&](std::string_view label, std::string_view path) {
    rows.push_back(ready_row_from(format_local_url(base, label, path)));
  };
  if (config.ostel && config.ostel->enabled) {
    add(discovery_label, discovery_path);
    add(config.ostel->host, fmt::format("{}/ht", config.ostel->host));
  }
  std::vector<ServiceName> names;
  names.reserve(config.services.size());
  for (const auto& [name, block] : config.services) names.push_back(name);
  for (const ServiceName name : keep_deployable_services(config, names)) {
    const auto& block = hub_service_by_name(config, name);
    // A service with host "api" and no health path of its own is probed at "api/ht".
    add(block.host, fmt::format("{}/{}", block.host, block.health.value_or("ht")));
  }
  if (config.minio.enabled) add("s3", "rustfs/health");
  return rows;
}

std::expected<void, std::string> check_token_endpoint_matches(std::string_view asked, std::string_view body) {
  // Stripping the well-known path leaves the origin with its final slash. Keeping the slash
  // matters for the prefix test: an origin on port 8443 does not match an endpoint on port 84430.
  std::string_view base = asked;
  while (base.ends_with(discovery_path)) base.remove_suffix(discovery_path.size());
  const auto document = records::parse_json_value(body);
  if (!document) return std::unexpected(std::string("the well-known is not JSON"));
  // Stays empty when the member is missing or not a text, and then fails the prefix test below
  // like a wrong endpoint, shown as an empty pair of backquotes.
  std::string token;
  if (document->is_object()) {
    const auto found = document->find("token_endpoint");
    if (found != document->end() && found->is_string()) token = found->get<std::string>();
  }
  if (token.starts_with(base)) return {};
  return std::unexpected(fmt::format(
      "asked at {}, the coordination server advertises its token endpoint at `{}`: this Ostel image does not "
      "support `discovery_follows_request`, which a hub that runs its own coordination server needs — use a "
      "newer one (`--image ostel=…`)",
      base, token));
}

void readiness_probe(const platform::HttpClient& client, ReadyRow& row) {
  const auto answer = client.get(row.url);
  // No answer at all clears the status left by an earlier pass, so the row does not show an
  // outdated code.
  if (!answer) {
    row.status.reset();
    return;
  }
  row.status = answer->status;
  row.ready = answer->success();
  if (row.ready && row.name == discovery_label) {
    const auto checked = check_token_endpoint_matches(row.url, platform::utf8_lossy(answer->body));
    row.ready = checked.has_value();
    // A detail marks a server that answers but is set up wrongly. wait_until_ready() stops on it,
    // since further polling is not expected to change the answer.
    row.detail = checked ? std::nullopt : std::optional<std::string>(checked.error());
  }
}

void await_readiness_probes(const platform::HttpClient& client, std::span<ReadyRow> rows) {
  std::vector<platform::Task<void>> running;
  for (auto& task : readiness_probe_tasks(rows, client)) running.push_back(platform::spawn(std::move(task)));
  // All tasks are waited for before any result is taken, because they hold references to the
  // client and the rows: none may still be running when this function is left.
  for (auto& probe : running) probe.wait();
  for (auto& probe : running) probe.get();
}

std::expected<std::vector<ReadyRow>, std::string> wait_until_ready(const records::HubConfig& config,
                                                                   std::chrono::seconds timeout,
                                                                   const ReadyPassCallback& on_pass,
                                                                   const ReadyWaitOptions& options) {
  auto listed = hub_local_urls(config);
  if (!listed) return std::unexpected(std::string(no_published_port_text));
  std::vector<ReadyRow> rows = std::move(*listed);
  // A caller's maker replaces the plain client, for instance to set up the client for a gateway
  // with ssl.
  const LocalClientMaker make_client =
      options.make_client ? options.make_client
                          : [](std::chrono::milliseconds timeout) -> std::expected<platform::HttpClient, std::string> {
    auto plain = platform::HttpClient::create(platform::HttpClientOptions{timeout});
    if (!plain) return std::unexpected(plain.error().text());
    return std::move(*plain);
  };
  std::optional<platform::HttpClient> client;
  std::string unmade;

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!client) {
      auto made = make_client(options.request_timeout);
      if (made) {
        client = std::move(*made);
      } else if (!config.gateway.ssl) {
        // Without ssl, a client that cannot be made ends the wait at once. With ssl, the error is
        // kept and creation is tried again on the next pass, with the rows unprobed until it
        // succeeds.
        return std::unexpected(std::move(made.error()));
      } else {
        unmade = std::move(made.error());
      }
    }
    if (client) await_readiness_probes(*client, rows);
    // Called after every pass, even one without a client, so the caller can show progress.
    if (on_pass) on_pass(rows);
    const bool all_ready = std::ranges::all_of(rows, [](const ReadyRow& r) { return r.ready; });
    const bool any_detail = std::ranges::any_of(rows, [](const ReadyRow& r) { return r.detail.has_value(); });
    // The time is checked after the pass, so even a timeout of zero probes once, and the total can
    // exceed the timeout by a pause and a pass. An empty list counts as all ready and ends after
    // the first pass.
    if (all_ready || any_detail || std::chrono::steady_clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(options.pause);
  }
  // The error is returned only if no client was ever made. After a timeout the rows come back as a
  // value, so callers must look at `ready` in each.
  if (!client) return std::unexpected(std::move(unmade));
  return rows;
}

nlohmann::ordered_json write_ready_row_json(const ReadyRow& row) {
  nlohmann::ordered_json out;
  out["name"] = row.name;
  out["url"] = row.url;
  // Unknown values are written as null, so every row has the same five members.
  out["status"] = row.status ? nlohmann::ordered_json(*row.status) : nlohmann::ordered_json(nullptr);
  out["ready"] = row.ready;
  out["detail"] = row.detail ? nlohmann::ordered_json(*row.detail) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json write_ready_rows_json(std::span<const ReadyRow> rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(write_ready_row_json(row));
  return out;
}

// The tasks capture the client and the rows by reference, so both must outlive them and the row
// storage must not move meanwhile. A ready row gets no task: once ready, it stays so for the rest
// of the wait.
std::vector<std::function<void()>> readiness_probe_tasks(std::span<ReadyRow> rows, const platform::HttpClient& client) {
  std::vector<std::function<void()>> out;
  for (ReadyRow& row : rows) {
    if (!row.ready) out.emplace_back([&client, &row] { readiness_probe(client, row); });
  }
  return out;
}

}  // namespace zimbrel::core
