/*
 * Answers coordination requests over loopback HTTP or HTTPS from canned data, so a client can be
 * driven through grants, polling and token refresh. The constructor registers the routes, binds a
 * port and starts the serving thread; each request then goes through serve(), which records it,
 * runs the callback and asks answer() for a scripted reply or the default one. Recordings,
 * scripts, live tokens and the stop flag are shared between server threads and the test, so they
 * are guarded by mutex_, and changed_ signals new requests and shutdown. A separate bare socket
 * listens without ever accepting.
 */
#include "standin/coord_server.hpp"
#include "support/test_paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace zimbrel::testing {

namespace {

// Compares ASCII header names. The casts matter because std::tolower is undefined for negative
// values, which a plain char above 0x7F can be.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Gives -1 for anything that is not a hex digit, which form_decode uses to tell a real escape from
// a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c", since 2 * 16 + 11 is 43, the code of '+'. A
// malformed or cut-off escape such as "%zz" or a trailing "%4" is kept as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits just used; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded %26 or %3D stays inside its name or value. "a=1&&b" gives
// ("a", "1") and ("b", ""): empty parts are dropped and a name without '=' gets an empty value.
// Only the first '=' divides, so "k=x=y" has the value "x=y". Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view part = body.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (!part.empty()) {
      fields.emplace_back(form_decode(part.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    // Without this the last part would loop forever: npos + 1 wraps to 0, and nothing would be
    // removed from the body.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

// The scheme is matched exactly, with its capital B and one space; those 7 characters are cut off
// and the rest is the token. Another scheme counts as no token.
std::optional<std::string> bearer_of(const CoordRequest& request) {
  const auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

}  // namespace

// Leaves content_type at its default, which is already the JSON type.
CoordAnswer CoordAnswer::json(int status, const nlohmann::json& body) {
  CoordAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

CoordAnswer CoordAnswer::text(int status, std::string body, std::string content_type) {
  CoordAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  return answer;
}

std::optional<std::string> CoordRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> CoordRequest::field(std::string_view name) const {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> CoordRequest::field_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : form) names.push_back(key);
  return names;
}

CoordServer::CoordServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::https) {
    const std::string data = ZIMBREL_TEST_DATA;
    server_ = std::make_unique<httplib::SSLServer>((data + "/registry/server.crt").c_str(),
                                                   (data + "/registry/server.key").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // For https this also catches a certificate or key that could not be loaded.
  if (!server_->is_valid()) throw std::runtime_error("the stand-in coordination server could not be set up");
  // Each handler captures this, so the object must stay at one address while it serves; copying is
  // deleted in the class.
  const auto route = [this](CoordEndpoint endpoint) {
    return [this, endpoint](const httplib::Request& request, httplib::Response& response) {
      serve(request, response, endpoint);
    };
  };
  server_->Get("/.well-known/plenn", route(CoordEndpoint::Discovery));
  server_->Post("/hub/authorize/", route(CoordEndpoint::HubAuthorization));
  server_->Post("/app/device/", route(CoordEndpoint::AppAuthorization));
  server_->Post("/o/token/", route(CoordEndpoint::DeviceToken));  // or RefreshToken, by its form
  server_->Post("/f/hubhealth/", route(CoordEndpoint::HubHealth));
  server_->Post("/f/hubdelete/", route(CoordEndpoint::HubDeletion));
  server_->Get("/o/jwks/", route(CoordEndpoint::Jwks));
  // The library tries patterns in the order they were registered, so these catch-alls must stay
  // last or they would swallow the routes above. They let unknown paths be recorded too, before
  // the default 404.
  server_->Get(".*", route(CoordEndpoint::Other));
  server_->Post(".*", route(CoordEndpoint::Other));
  // Seeded before the thread starts, so no lock is needed here. Only the hub's access token is
  // known at first; access tokens from later refreshes join it.
  refresh_tokens_ = {kHubRefreshToken, kAppRefreshToken};
  access_tokens_ = {kHubAccessToken};

  // Binding apart from listening makes the port known before the thread starts, so url() can read
  // port_ from handlers without the lock. Waiting for is_running() then ensures that the
  // destructor's stop() meets a running server.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the stand-in coordination server found no free port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stalled handlers sleep until stopping_ is set, and the serving thread cannot
// finish while one of them is still held. Setting the flag under the lock keeps a handler from
// missing the wake-up between its check and its wait.
CoordServer::~CoordServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CoordServer::url(std::string_view path) const {
  const std::string host = scheme_ == Scheme::https ? "https://localhost:" : "http://127.0.0.1:";
  return host + std::to_string(port_) + std::string(path);
}

std::string CoordServer::ca_file() { return std::string(ZIMBREL_TEST_DATA) + "/registry/ca.crt"; }

core::CoordinationOptions CoordServer::options() const {
  core::CoordinationOptions options;
  options.request_timeout = std::chrono::seconds(10);
  if (scheme_ == Scheme::https) options.ca_file = ca_file();
  return options;
}

// Replaces whatever was left of an earlier sequence for this endpoint. Refresh requests are
// scripted under RefreshToken, not DeviceToken, though both arrive at the same path.
void CoordServer::script(CoordEndpoint endpoint, std::vector<CoordAnswer> answers) {
  std::lock_guard lock(mutex_);
  scripts_[endpoint] = std::move(answers);
}

nlohmann::json CoordServer::discovery_document() const {
  return {
      {"name", "stand-in coordination server"},
      {"version", "1.0"},
      {"issuer", url()},
      {"base_url", url()},
      {"token_endpoint", url("/o/token/")},
      {"jwks_uri", url("/o/jwks/")},
      {"hub_authorization_endpoint", url("/hub/authorize/")},
      {"device_authorization_endpoint", url("/app/device/")},
  };
}

// The interval of 1 second keeps a client that polls at the stated pace from slowing a test down.
nlohmann::json CoordServer::hub_grant() const {
  return {
      {"status", "granted"},
      {"issuer", "https://issuer.example"},  // replaced by the document's issuer
      {"device_code", kHubDeviceCode},
      {"user_code", kUserCode},
      {"client_id", kHubClientId},
      {"token_endpoint", url("/o/token/")},
      {"verification_uri", url("/device")},
      {"verification_uri_complete", url("/device?user_code=") + kUserCode},
      {"expires_in", 600},
      {"interval", 1},
  };
}

nlohmann::json CoordServer::app_grant() const {
  return {
      {"device_code", kAppDeviceCode},
      {"user_code", kUserCode},
      {"client_id", kAppClientId},
      {"token_endpoint", url("/o/token/")},
      {"verification_uri", url("/device")},
      {"verification_uri_complete", url("/device?user_code=") + kUserCode},
      {"expires_in", 600},
      {"interval", 1},
  };
}

CoordAnswer CoordServer::pending() { return oauth_error(400, "authorization_pending"); }
CoordAnswer CoordServer::slow_down() { return oauth_error(400, "slow_down"); }
CoordAnswer CoordServer::denied() { return oauth_error(400, "access_denied"); }
CoordAnswer CoordServer::expired() { return oauth_error(400, "expired_token"); }

CoordAnswer CoordServer::stalled() {
  CoordAnswer answer;
  answer.stall = true;
  return answer;
}

// Without a description the member is left out altogether, not written as null.
CoordAnswer CoordServer::oauth_error(int status, std::string error, std::optional<std::string> description) {
  nlohmann::json body = {{"error", std::move(error)}};
  if (description) body["error_description"] = *description;
  return CoordAnswer::json(status, body);
}

// The empty objects are spelled out because bare braces would become null in this JSON library.
nlohmann::json CoordServer::hub_envelope() const {
  return {
      {"token_type", "Bearer"},
      {"access_token", kHubAccessToken},
      {"refresh_token", kHubRefreshToken},
      {"expires_in", 3600},
      {"scope", "hub"},
      {"client_id", kHubClientId},
      {"self",
       {{"deployment_name", "stand-in hub"},
        {"jwks_url", url("/o/jwks/")},
        {"hub_keys_url", url("/hub/keys/")},
        {"sub", 42},
        {"organization", "lab"},
        {"hub", "h1"}}},
      {"mesh", {{"ionscale_auth_key", kMeshKey}, {"ionscale_coord_url", url("/mesh")}}},
      {"instances", nlohmann::json::object()},
      {"clients", nlohmann::json::object()},
  };
}

nlohmann::json CoordServer::app_envelope() const {
  return {
      {"token_type", "Bearer"},
      {"access_token", "app-access-token"},
      {"refresh_token", kAppRefreshToken},
      {"expires_in", 3600},
      {"scope", "read write"},
      {"client_id", kAppClientId},
      {"client_secret", "app-client-secret"},
      {"self", {{"sub", 42}, {"organization", "lab"}, {"hub", "engine"}}},
      {"mesh", {{"ionscale_auth_key", kMeshKey}, {"ionscale_coord_url", url("/mesh")}}},
  };
}

CoordAnswer CoordServer::hub_accepted() const { return CoordAnswer::json(200, hub_envelope()); }
CoordAnswer CoordServer::app_accepted() const { return CoordAnswer::json(200, app_envelope()); }

// Hands out a copy, so the caller can inspect it while further requests are being recorded.
std::vector<CoordRequest> CoordServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CoordRequest> CoordServer::requests_to(CoordEndpoint endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<CoordRequest> out;
  for (const auto& request : requests_) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

// Counts everything recorded since construction, not since the call: after one earlier request, a
// count of 2 waits for just one more. The predicate runs with the lock held, and a count of 0 is
// met at once.
bool CoordServer::wait_for_requests(CoordEndpoint endpoint, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& request : requests_) seen += request.endpoint == endpoint ? 1 : 0;
    return seen >= count;
  });
}

// An empty function removes the callback. A request that has already copied the old one may still
// call it after this returns.
void CoordServer::on_request(std::function<void(const CoordRequest&)> callback) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(callback);
}

bool CoordServer::hub_deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::set<std::string> CoordServer::live_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_;
}

void CoordServer::serve(const httplib::Request& http, httplib::Response& response, CoordEndpoint endpoint) {
  CoordRequest request;
  request.method = http.method;
  request.path = http.path;
  request.body = http.body;
  for (const auto& [name, value] : http.headers) {
    // The library adds these entries to the headers itself; dropping them leaves what the client
    // sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    request.headers.emplace_back(name, value);
  }
  const auto content_type = request.header("Content-Type");
  // A prefix test, so a charset parameter after the type is accepted. With any other type the form
  // stays empty and the body is kept raw.
  if (content_type && content_type->starts_with("application/x-www-form-urlencoded"))
    request.form = form_fields(request.body);
  // Both grants share one path, so the form decides. This must come before recording and the
  // script lookup, which both go by the endpoint.
  if (endpoint == CoordEndpoint::DeviceToken && request.field("grant_type") == "refresh_token")
    endpoint = CoordEndpoint::RefreshToken;
  request.endpoint = endpoint;

  std::function<void(const CoordRequest&)> callback;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Copied so that it can run without the lock. The callback may therefore call requests() or
    // script(), and since the answer is chosen afterwards, a script set there already applies to
    // this request.
    callback = on_request_;
  }
  changed_.notify_all();
  if (callback) callback(request);

  const CoordAnswer chosen = answer(request);
  if (chosen.stall) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests are still recorded and answered meanwhile.
    // Notifications for new requests wake it too, hence the check of the flag.
    changed_.wait(lock, [this] { return stopping_; });
    return;
  }
  response.status = chosen.status;
  for (const auto& [name, value] : chosen.headers) response.set_header(name, value);
  response.set_content(chosen.body, chosen.content_type);
}

// Scripted {pending, slow_down, accepted}, the first three requests get these in turn and each
// later one gets accepted, because a sequence's last answer is not erased. The lock is released
// before default_answer, which may take the same non-recursive mutex.
CoordAnswer CoordServer::answer(const CoordRequest& request) {
  {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(request.endpoint);
    if (it != scripts_.end() && !it->second.empty()) {
      CoordAnswer next = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return next;
    }
  }
  return default_answer(request);
}

CoordAnswer CoordServer::default_answer(const CoordRequest& request) {
  switch (request.endpoint) {
    case CoordEndpoint::Discovery:
      return CoordAnswer::json(200, discovery_document());
    case CoordEndpoint::HubAuthorization:
      return CoordAnswer::json(200, hub_grant());
    case CoordEndpoint::AppAuthorization:
      return CoordAnswer::json(200, app_grant());
    case CoordEndpoint::DeviceToken:
    case CoordEndpoint::RefreshToken:
      return token_answer(request);
    case CoordEndpoint::HubHealth: {
      const auto bearer = bearer_of(request);
      std::lock_guard lock(mutex_);
      if (!bearer || !access_tokens_.contains(*bearer)) return oauth_error(401, "invalid_token");
      return CoordAnswer::json(200, {{"next_report_in", 60}});
    }
    // The token is checked first, so an unknown one gets 401 even after the deletion. Deleting
    // revokes no token, which is why a repeat with the same token reaches the 404.
    case CoordEndpoint::HubDeletion: {
      const auto bearer = bearer_of(request);
      std::lock_guard lock(mutex_);
      if (!bearer || !access_tokens_.contains(*bearer)) return oauth_error(401, "invalid_token");
      if (deleted_) return oauth_error(404, "hub_not_found");
      deleted_ = true;
      return CoordAnswer::json(200, {{"status", "deleted"}});
    }
    case CoordEndpoint::Jwks:
      return CoordAnswer::json(200, {{"keys", nlohmann::json::array()}});
    case CoordEndpoint::Other:
      break;
  }
  return CoordAnswer::json(404, {{"error", "not_found"}});
}

// A missing field is an empty optional and equals no string, so it falls through to a refusal.
// Device codes are not used up: the same code with its matching client id is accepted again.
CoordAnswer CoordServer::token_answer(const CoordRequest& request) {
  const auto grant_type = request.field("grant_type");
  if (grant_type == "urn:ietf:params:oauth:grant-type:device_code") {
    const auto code = request.field("device_code");
    if (code == kHubDeviceCode && request.field("client_id") == kHubClientId) return hub_accepted();
    if (code == kAppDeviceCode && request.field("client_id") == kAppClientId) return app_accepted();
    return oauth_error(400, "invalid_grant", "unknown device code");
  }
  if (grant_type == "refresh_token") {
    const auto token = request.field("refresh_token");
    // Held from the check to the inserts, so two requests with the same refresh token cannot both
    // succeed. The first refresh with "hub-refresh-token" yields "refresh-token-1" and
    // "access-token-1"; sending the old token again is then refused. Earlier access tokens stay
    // valid.
    std::lock_guard lock(mutex_);
    if (!token || !refresh_tokens_.contains(*token)) return oauth_error(400, "invalid_grant");
    refresh_tokens_.erase(*token);
    ++issued_;
    const std::string refresh = "refresh-token-" + std::to_string(issued_);
    const std::string access = "access-token-" + std::to_string(issued_);
    refresh_tokens_.insert(refresh);
    access_tokens_.insert(access);
    return CoordAnswer::json(200, {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 300}});
  }
  return oauth_error(400, "unsupported_grant_type");
}

StallingServer::StallingServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no socket for the stalling server");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("the stalling server could not listen");
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

// Connections still waiting in the listen queue end here as well, since none was ever accepted.
StallingServer::~StallingServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StallingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace zimbrel::testing
