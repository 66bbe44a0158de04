#pragma once

// One small HTTP(S) client over libcurl. Each caller makes its own client with its own
// whole-request time-out; the client sends only the headers the caller gives (no user agent, no
// Accept, no Content-Type of its own), always validates TLS certificates and host names, speaks
// only http and https, and follows no redirect: a 3xx is answered as it came. A client may be
// shared by threads; its requests share one pool of connections. libcurl is set up on the first
// client made, never at start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::platform {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // This request's bound on the answer's body, in place of the client's.
  std::optional<std::size_t> max_body;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url, std::string body);
  HttpRequest& header(std::string name, std::string value);
  HttpRequest& limit_body(std::size_t bytes);
};

// The bound on an answer's body when neither the request nor the client sets one.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{32} << 20;

struct HttpResponse {
  std::uint16_t status = 0;
  // The headers of the final answer, in the order they came, names as sent.
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpError {
  enum class Kind { setup, url, connect, timed_out, tls, cancelled, transport };
  Kind kind = Kind::transport;
  std::string message;

  const std::string& text() const { return message; }
  bool timed_out() const { return kind == Kind::timed_out; }
};

struct HttpClientOptions {
  // Bounds a request from its start to the last byte of the answer; none waits as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // An answer whose body grows past this many bytes ends the request with a transport error that
  // names the address and the bound; kDefaultMaxBody when not set. A request may set its own.
  std::optional<std::size_t> max_body = std::nullopt;
  // Certificates are checked against this PEM bundle instead of the system's trusted ones.
  std::optional<std::string> ca_file = std::nullopt;
  // Certificates are checked against these PEM certificates alone (in place of ca_file and of the
  // system's trusted ones).
  std::optional<std::string> ca_pem = std::nullopt;
  // Every request goes over this Unix-domain socket; the address still names the host and path.
  std::optional<std::string> unix_socket = std::nullopt;
};

class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // Sends the request and reads the whole answer. A stop request ends it at once with
  // `cancelled`, also while it connects or waits for the server.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop = {}) const;
  std::expected<HttpResponse, HttpError> get(std::string url, std::stop_token stop = {}) const;


 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zimbrel::platform
