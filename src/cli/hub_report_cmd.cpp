/*
 * Runs a hub's health reporter as a loop on the calling thread. One HTTP client is made and handed
 * to ReportLoop, whose run() calls cycle() and then waits for the delay it answers or for a fixed
 * retry delay. A cycle reads the credentials and the discovery document, gathers service and mesh
 * health into one body, and posts it with a token from access_token(). The cached token, the
 * client id it belongs to and a refresh token not yet on disk are kept from one cycle to the next.
 */
#include "cli/hub_report_cmd.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <vector>

#include "cli/signals.hpp"
#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "core/bringup/mesh_status.hpp"
#include "core/config/hub.hpp"
#include "core/connect/wellknown.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;
using core::ReporterError;
using Clock = std::chrono::steady_clock;

// `now` keeps its default, the steady clock, and `wait` answers true each time, so with these
// options the loop ends only on a fatal error or with the process.
ReportLoopOptions default_report_loop_options() {
  ReportLoopOptions options;
  options.wait = [](std::chrono::seconds delay) {
    std::this_thread::sleep_for(delay);
    return true;
  };
  // A line that cannot be written is lost; the loop goes on reporting to the server.
  options.line = [](std::string_view line) { (void)print_stdout_line(line); };
  return options;
}

// For example, a healthy hub connected as "hub1" gives "reported healthy (mesh: hub1)", and an
// unhealthy one without a mesh status gives "reported unhealthy (mesh: none)".
std::string reported_line(const core::HealthReport& report) {
  std::string mesh = "none";
  if (report.mesh) {
    if (!report.mesh->connected) {
      mesh = "not connected";
    } else {
      mesh = report.mesh->hostname.value_or("connected");
    }
  }
  return fmt::format("reported {} (mesh: {})", report.healthy ? "healthy" : "unhealthy", mesh);
}

namespace {

// The mesh sidecar's own view, asked over its local API socket; none when nothing answers there.
std::optional<core::MeshStatus> socket_mesh_status(const fs::path& socket) {
  // With an error code exists() does not throw, so a path that cannot be examined counts as no
  // socket.
  std::error_code error;
  if (socket.empty() || !fs::exists(socket, error)) return std::nullopt;
  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.unix_socket = socket.string();
  const auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::nullopt;
  // The connection goes through the socket, so the host in this URL is not an address to look up.
  const auto answer = client->get("http://local-tailscaled.sock/localapi/v0/status");
  if (!answer || !answer->success()) return std::nullopt;
  const auto document = records::parse_json_value(answer->body);
  if (!document || !document->is_object()) return std::nullopt;
  return core::parse_mesh_status(*document);
}

// Each enabled service's path under the gateway, "{host}/{health or ht}"; none when the profile
// does not load.
std::vector<std::string> service_health_paths(const fs::path& seed) {
  // An empty list also stands for a profile that did not load; services_answer() turns it into an
  // unhealthy report instead of a failed cycle.
  std::vector<std::string> paths;
  const auto profile = core::load_profile(seed);
  if (!profile) return paths;
  for (const auto name : core::enabled_service_names(profile->config)) {
    const auto& block = core::hub_service_by_name(profile->config, name);
    paths.push_back(fmt::format("{}/{}", block.host, block.health.value_or("ht")));
  }
  return paths;
}

// Healthy when there is at least one service and every one answers 200-299, asked in order; the
// first that does not ends the asking.
bool services_answer(const platform::HttpClient& client, std::string_view gateway, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  std::string base(gateway);
  while (base.ends_with('/')) base.pop_back();
  for (const auto& path : paths) {
    const auto answer = client.get(fmt::format("{}/{}?format=json", base, path));
    if (!answer || !answer->success()) return false;
  }
  return true;
}

// `until` is compared with options_.now(), and the token is used only strictly before it.
struct CachedToken {
  std::string token;
  Clock::time_point until;
};

// Keeps `args` and `options` by reference, so both must outlive the object.
class ReportLoop {
 public:
  ReportLoop(const HubReportArgs& args, const ReportLoopOptions& options, platform::HttpClient client)
      : args_(args), options_(options), client_(std::move(client)) {}

  std::expected<void, ReporterError> run() {
    for (;;) {
      auto delay = cycle();
      if (!delay) {
        // `error` and `refused` point into `delay`, so the lines below are written before `delay`
        // is overwritten with the retry wait.
        const ReporterError& error = delay.error();
        // These two errors end the loop; the others become a wait, 300 seconds after a refused
        // grant and 30 after the rest.
        if (std::holds_alternative<ReporterError::NoCredentials>(error.value) ||
            std::holds_alternative<ReporterError::NoRefreshToken>(error.value))
          return std::unexpected(std::move(delay.error()));
        if (const auto* refused = std::get_if<ReporterError::InvalidGrant>(&error.value)) {
          options_.line(fmt::format("the refresh token was refused ({}) \u2014 authorize this hub again; retrying in {}s",
                                    refused->reason, kRetryAfterRefusal.count()));
          cached_.reset();
          delay = kRetryAfterRefusal;
        } else {
          options_.line(fmt::format("report failed: {}; retrying in {}s", error.message(), kRetryAfterFailure.count()));
          delay = kRetryAfterFailure;
        }
      }
      if (!options_.wait(*delay)) return {};
    }
  }

 private:
  // Credentials are read each time, so a hub that is authorized again is picked up without a
  // restart. The services are asked only once both endpoints are known and checked, so a failed
  // discovery costs no health requests.
  std::expected<std::chrono::seconds, ReporterError> cycle() {
    const auto credentials = core::load_hub_credentials(args_.seed);
    if (!credentials) return std::unexpected(ReporterError{ReporterError::NoCredentials{args_.seed}});
    const records::HubEnvelope& envelope = credentials->envelope;
    // A cached token belongs to the client it was issued to, so another client id drops it. On the
    // first cycle client_id_ is empty and nothing is cached yet.
    if (envelope.client_id != client_id_) {
      cached_.reset();
      client_id_ = envelope.client_id;
    }

    auto document = core::fetch_well_known(credentials->server, {}, options_.discovery);
    if (!document) return std::unexpected(ReporterError{ReporterError::Discovery{std::move(document.error())}});
    if (!document->token_endpoint) return std::unexpected(ReporterError{ReporterError::NoTokenEndpoint{}});
    const std::string token_endpoint = *document->token_endpoint;
    const auto health_endpoint = core::hub_health_endpoint(*document);
    if (!health_endpoint) return std::unexpected(ReporterError{ReporterError::NoTokenEndpoint{}});
    // Tokens go only to addresses on the server's own origin.
    for (const auto& [what, endpoint] : {std::pair<std::string_view, std::string_view>{"token_endpoint", token_endpoint},
                                         {"hub_health_endpoint", *health_endpoint}}) {
      if (auto safe = core::check_server_endpoint(credentials->server, what, endpoint); !safe)
        return std::unexpected(ReporterError{ReporterError::Discovery{std::move(safe.error())}});
    }

    core::HealthReport report;
    report.healthy = services_answer(client_, args_.gateway, service_health_paths(args_.seed));
    report.version = ZIMBREL_VERSION;
    report.mesh = socket_mesh_status(args_.tailscale_socket);
    const std::string body = core::health_report_body(report);

    // At most two posts of the same body: a first 401 drops the cached token, which makes
    // access_token() ask for a new grant, and a second 401 falls through to the refusal like other
    // statuses.
    for (int attempt = 1;; ++attempt) {
      auto token = access_token(envelope, token_endpoint);
      if (!token) return std::unexpected(std::move(token.error()));
      auto post = platform::HttpRequest::post(*health_endpoint, body);
      post.header("Content-Type", "application/json").header("Authorization", fmt::format("Bearer {}", *token));
      const auto answer = client_.send(post);
      if (!answer)
        return std::unexpected(ReporterError{ReporterError::Transport{platform::ErrorChain(answer.error().text())}});
      if (answer->success()) {
        options_.line(reported_line(report));
        return core::next_report_in(answer->body);
      }
      if (answer->status == 401 && attempt == 1) {
        cached_.reset();
        continue;
      }
      return std::unexpected(core::health_endpoint_refusal(answer->status, answer->body));
    }
  }

  // The cached access token while it is fresh; else a refresh grant with the current state, which
  // is written first. A rotated refresh token that could not be written stays in memory and is
  // used, and written, the next time.
  std::expected<std::string, ReporterError> access_token(const records::HubEnvelope& envelope,
                                                         const std::string& token_endpoint) {
    const auto now = options_.now();
    if (cached_ && cached_->until > now) return cached_->token;
    // The state in memory goes before the file, which still holds the older refresh token.
    const std::optional<core::ReporterState> stored = unsaved_ ? unsaved_ : core::read_reporter_state(args_.state);
    auto state = core::current_reporter_state(envelope, stored);
    if (!state) return std::unexpected(std::move(state.error()));
    // When this write fails no grant is asked for, so the refresh token is not spent; a state that
    // was already unsaved is kept for the next try.
    if (auto written = core::write_reporter_state(args_.state, *state); !written) {
      if (unsaved_) unsaved_ = *state;
      return std::unexpected(ReporterError{ReporterError::State{written.error()}});
    }
    unsaved_.reset();
    // refresh_reporter_token() can replace the refresh token inside *state, so the old one is
    // copied for the comparison below.
    const std::string spent = state->refresh_token;
    auto fresh = core::refresh_reporter_token(client_, token_endpoint, args_.state, *state, now);
    if (!fresh) {
      // With "A" spent and "B" now in the state, the failed write means that only memory has "B",
      // so it is kept. If the token is still "A", the file written above already holds it.
      if (std::holds_alternative<ReporterError::State>(fresh.error().value) && state->refresh_token != spent) {
        unsaved_ = *state;
        options_.line("the coordination server gave a new refresh token that could not be written to reporter.json; "
                      "it is kept in memory and written again on the next attempt");
      }
      return std::unexpected(std::move(fresh.error()));
    }
    cached_ = CachedToken{fresh->access_token, fresh->renew_at};
    return std::move(fresh->access_token);
  }

  const HubReportArgs& args_;
  const ReportLoopOptions& options_;
  platform::HttpClient client_;
  std::optional<CachedToken> cached_;
  std::string client_id_;
  // A rotated state that reporter.json does not hold yet.
  std::optional<core::ReporterState> unsaved_;
};

}  // namespace

// A client that cannot be made is answered at once, without the retries that run() gives to
// transport errors during a cycle.
std::expected<void, ReporterError> run_report_loop(const HubReportArgs& args, const ReportLoopOptions& options) {
  platform::HttpClientOptions client_options;
  client_options.timeout = options.request_timeout;
  client_options.ca_file = options.ca_file;
  client_options.max_body = core::kCoordinationAnswerLimit;
  auto client = platform::HttpClient::create(std::move(client_options));
  if (!client) return std::unexpected(ReporterError{ReporterError::Transport{platform::ErrorChain(client.error().text())}});
  return ReportLoop(args, options, std::move(*client)).run();
}

// The signal handling is set up before the loop starts, so that a stop during the first cycle is
// covered too.
CommandResult run_hub_report(HubReportArgs args) {
  // The container's stop is the reporter's usual end.
  end_quietly_on_signal();
  const ReportLoopOptions options = default_report_loop_options();
  if (auto ended = run_report_loop(args, options); !ended) return std::unexpected(ErrorChain::from(std::move(ended.error())));
  return {};
}

}  // namespace zimbrel::cli
