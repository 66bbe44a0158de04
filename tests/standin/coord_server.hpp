#pragma once

// A stand-in coordination server for tests, served from a thread of the test process on a free
// loopback port, over http or over https with the test CA's certificate for localhost and
// 127.0.0.1 (tests/data/registry).
//
//   zimbrel::testing::CoordServer coord;                              // http://127.0.0.1:PORT
//   zimbrel::testing::CoordServer tls(zimbrel::testing::CoordServer::Scheme::https);
//   coord.script(CoordEndpoint::DeviceToken, {coord.pending(), coord.slow_down(), coord.hub_accepted()});
//   auto grant = zimbrel::core::request_hub_grant(coord.url(), request);  // with CoordServer::options()
//   coord.requests_to(CoordEndpoint::DeviceToken)[0].field("device_code");
//
// What it serves (paths under url()):
//   GET  /.well-known/plenn   the discovery document (discovery_document(), every endpoint below)
//   POST /hub/authorize/      hub authorization: a granted HubGrant (hub_grant())
//   POST /app/device/         device authorization for apps: an AppGrant (app_grant())
//   POST /o/token/            the token endpoint: the device-code grant answers the scripted
//                             sequence, else accepts a known device code (hub_accepted() or
//                             app_accepted()); the refresh-token grant rotates refresh tokens
//                             and refuses a spent one with invalid_grant
//   POST /f/hubhealth/        hub health reports: needs a bearer token it issued; next_report_in 60
//   POST /f/hubdelete/        hub deletion: a known bearer token deletes once, then hub_not_found
//   GET  /o/jwks/             an empty key set
// Each endpoint's answers can be scripted as a sequence (the last one repeats); an answer can
// also stall until the server stops. Every request is recorded: method, path, headers, form
// fields in order, body. StallingServer accepts connections and never answers.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connect/wellknown.hpp"

namespace zimbrel::testing {

enum class CoordEndpoint { Discovery, HubAuthorization, AppAuthorization, DeviceToken, RefreshToken, HubHealth,
                           HubDeletion, Jwks, Other };

struct CoordAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // holds the request until the server stops

  static CoordAnswer json(int status, const nlohmann::json& body);
  static CoordAnswer text(int status, std::string body, std::string content_type = "text/plain");
};

struct CoordRequest {
  CoordEndpoint endpoint = CoordEndpoint::Other;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::vector<std::pair<std::string, std::string>> form;     // the form body's fields in order
  std::string body;

  // The first header or field of that name (headers compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> field(std::string_view name) const;
  std::vector<std::string> field_names() const;
};

class CoordServer {
 public:
  enum class Scheme { http, https };

  // Starts serving at once.
  explicit CoordServer(Scheme scheme = Scheme::http);
  ~CoordServer();
  CoordServer(const CoordServer&) = delete;
  CoordServer& operator=(const CoordServer&) = delete;

  // "http://127.0.0.1:PORT" (or https://localhost:PORT), no trailing slash; `path` appended.
  std::string url(std::string_view path = "") const;
  int port() const { return port_; }
  // The test CA that signed the https certificate.
  static std::string ca_file();
  // Client options that trust the test CA (for https) with a short request time-out.
  core::CoordinationOptions options() const;

  // Answers each request to `endpoint` from this sequence, the last answer repeating; an empty
  // sequence brings back the default behaviour.
  void script(CoordEndpoint endpoint, std::vector<CoordAnswer> answers);
  // The discovery document as served by default (every endpoint on this server's own origin).
  nlohmann::json discovery_document() const;

  // Default grant bodies, with status "granted".
  nlohmann::json hub_grant() const;
  nlohmann::json app_grant() const;
  // Token endpoint answers.
  static CoordAnswer pending();
  static CoordAnswer slow_down();
  static CoordAnswer denied();
  static CoordAnswer expired();
  static CoordAnswer stalled();  // never answered while the server runs
  static CoordAnswer oauth_error(int status, std::string error, std::optional<std::string> description = {});
  CoordAnswer hub_accepted() const;  // a hub envelope with identity (self) and mesh grant
  CoordAnswer app_accepted() const;  // an app envelope with a refresh token, identity and mesh grant
  nlohmann::json hub_envelope() const;
  nlohmann::json app_envelope() const;

  // Codes and tokens the defaults use.
  static constexpr const char* kHubDeviceCode = "hub-device-code";
  static constexpr const char* kAppDeviceCode = "app-device-code";
  static constexpr const char* kHubClientId = "hub-client";
  static constexpr const char* kAppClientId = "app-client";
  static constexpr const char* kUserCode = "WDJB-MJHT";
  static constexpr const char* kHubAccessToken = "hub-access-token";
  static constexpr const char* kHubRefreshToken = "hub-refresh-token";
  static constexpr const char* kAppRefreshToken = "app-refresh-token";
  static constexpr const char* kMeshKey = "mesh-auth-key";

  std::vector<CoordRequest> requests() const;
  std::vector<CoordRequest> requests_to(CoordEndpoint endpoint) const;
  // Waits until `count` requests reached `endpoint` or the limit passed; answers whether they did.
  bool wait_for_requests(CoordEndpoint endpoint, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Called for every request as it is recorded, before it is answered, on the server's thread.
  void on_request(std::function<void(const CoordRequest&)> callback);
  // Whether the hub was deleted through the deletion endpoint.
  bool hub_deleted() const;
  // The refresh tokens the server would accept now.
  std::set<std::string> live_refresh_tokens() const;

 private:
  CoordAnswer answer(const CoordRequest& request);
  CoordAnswer default_answer(const CoordRequest& request);
  CoordAnswer token_answer(const CoordRequest& request);
  void serve(const httplib::Request& request, httplib::Response& response, CoordEndpoint endpoint);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<CoordEndpoint, std::vector<CoordAnswer>> scripts_;
  std::vector<CoordRequest> requests_;
  std::function<void(const CoordRequest&)> on_request_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  int issued_ = 0;
  bool deleted_ = false;
};

// A loopback port that accepts connections (the kernel completes them) and never reads or
// answers: a request to it waits until its own time-out or cancellation.
class StallingServer {
 public:
  StallingServer();
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zimbrel::testing
