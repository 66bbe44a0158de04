/*
 * Sends real requests through HttpClient to servers running in threads of the test process, and
 * checks both sides of the exchange: what the client returns and what the server received. Most
 * plain HTTP tests share a fixture whose handlers record the last request under a mutex and count
 * arrivals at a deliberately slow route. The others set up their own servers for body bounds and
 * TLS trust, or a port that refuses connections. Handlers are registered before a server starts,
 * and start returns only once it is running, so a test can send at once. Failures are told apart
 * by the error's kind and, for bounds, by its exact text.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/cancel_token.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// A copy of what the server received, kept because httplib's request is gone once its handler
// returns. The multimap keeps repeated headers, so a count of one proves a header was not sent
// twice. Unlike httplib's own map it compares names by exact case, so lookups must use the
// spelling that was sent.
struct SeenRequest {
  std::string method;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.status = 201;
      res.set_header("X-Answer", "forty-two");
      res.set_content("hello there", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_content(req.body, "application/octet-stream");
    });
    s.Get("/unavailable", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    // Points at a route that answers 201, so a client that followed the redirect would be noticed
    // by its status.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test that sees a nonzero count knows a request is being held
      // in this handler.
      ++slow_hits_;
      // Thirty seconds is only the upper limit: stopping the server releases the hold first, so
      // teardown does not wait it out.
      server_.hold(30s);
      res.set_content("late", "text/plain");
    });
    server_.start();
  }

  void remember(const httplib::Request& req) {
    // Handlers run on the server's threads while the test reads from its own, so both accessors
    // take the lock, and seen returns a copy that is used without it.
    std::lock_guard lock(mutex_);
    seen_ = SeenRequest{req.method, {req.headers.begin(), req.headers.end()}, req.body};
  }
  SeenRequest seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  LocalServer<> server_;
  std::mutex mutex_;
  SeenRequest seen_;
  std::atomic<int> slow_hits_{0};
};

TEST_F(HttpClientTest, AnswersStatusBodyAndHeadersAndSendsOnlyTheCallersHeaders) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value()) << client.error().text();

  auto answer = client->send(HttpRequest::get(server_.url("/hello")).header("X-Probe", "yes"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  // Success is not limited to 200; this 201 counts, while the 503 in a later test does not.
  EXPECT_TRUE(answer->success());
  EXPECT_EQ(answer->body, "hello there");
  // The server sent "X-Answer": looking up an answer's header ignores case, and an absent one
  // gives nullopt instead of an empty text.
  EXPECT_EQ(answer->header("x-answer"), "forty-two");
  EXPECT_EQ(answer->header("Content-Type"), "text/plain");
  EXPECT_EQ(answer->header("X-Missing"), std::nullopt);

  const SeenRequest req = seen();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers.count("User-Agent"), 0u);
  EXPECT_EQ(req.headers.count("Accept"), 0u);
  ASSERT_EQ(req.headers.count("X-Probe"), 1u);
  EXPECT_EQ(req.headers.find("X-Probe")->second, "yes");
}

TEST_F(HttpClientTest, PostsTheBodyWithoutAContentTypeOfItsOwn) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  // Large enough that libcurl would otherwise ask for "100-continue".
  const std::string body(200000, 'z');
  auto plain = client->send(HttpRequest::post(server_.url("/echo"), body));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, body);
  SeenRequest req = seen();
  EXPECT_EQ(req.method, "POST");
  // libcurl labels a posted body as a URL-encoded form by default; the client must suppress that
  // when the caller names no type.
  EXPECT_EQ(req.headers.count("Content-Type"), 0u);
  EXPECT_EQ(req.headers.count("Expect"), 0u);

  // Built by hand, since HttpRequest::post takes a body. A POST without one must still go out as a
  // POST and not fall back to GET.
  HttpRequest bodiless;
  bodiless.method = "POST";
  bodiless.url = server_.url("/echo");
  bodiless.header("Authorization", "Bearer t0ken");
  auto empty = client->send(bodiless);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->body, "");
  req = seen();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers.count("Content-Type"), 0u);
  ASSERT_EQ(req.headers.count("Authorization"), 1u);
  EXPECT_EQ(req.headers.find("Authorization")->second, "Bearer t0ken");

  auto typed = client->send(HttpRequest::post(server_.url("/echo"), "a=1&b=2")
                                .header("Content-Type", "application/x-www-form-urlencoded")
                                .header("Accept", "application/json"));
  ASSERT_TRUE(typed.has_value());
  req = seen();
  EXPECT_EQ(req.body, "a=1&b=2");
  // Exactly one, so the caller's type takes the place of a default and is not added beside it.
  ASSERT_EQ(req.headers.count("Content-Type"), 1u);
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  ASSERT_EQ(req.headers.count("Accept"), 1u);
  EXPECT_EQ(req.headers.find("Accept")->second, "application/json");
}

// An answer with an error status is still a value, not an error: errors are for requests that got
// no usable answer. Redirects are handed to the caller with their Location and not followed.
TEST_F(HttpClientTest, ErrorStatusesAndRedirectsAreAnswersAsTheyCame) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  auto busy = client->get(server_.url("/unavailable"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(busy->success());
  EXPECT_EQ(busy->body, "busy");

  auto moved = client->get(server_.url("/moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), "/hello");
}

TEST(HttpClientBounds, EachRequestMayBoundItsAnswerAndNoneIsReadWithoutABound) {
  std::atomic<std::size_t> sent{0};  // before the server, which its handlers outlive
  LocalServer<> server;
  server.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    // The query's n sets the body length, so a test can ask for a size exactly at or just past a
    // bound.
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  // An answer that never ends: only a bound stops the reading.
  server.server().Get("/endless", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&sent](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'y');
      // The write fails once the client has dropped the connection, and returning false then ends
      // the answer.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      // A cap of 256 MiB, or 4096 chunks, so the test ends even if the client never stops reading;
      // the last check then fails because the cap was reached.
      return sent < (std::size_t{256} << 20);
    });
  });
  server.start();
  const auto sized = [&](std::size_t n) { return server.url("/sized?n=" + std::to_string(n)); };

  HttpClientOptions options{10s};
  options.max_body = 2000;
  auto bounded = HttpClient::create(options);
  ASSERT_TRUE(bounded.has_value());
  struct Case {
    const char* name;
    // nullopt leaves the client's own bound of 2000 in force.
    std::optional<std::size_t> request_bound;
    std::size_t body;
    bool fits;
    const char* bound_text;
  };
  // The bound is inclusive: 2000 bytes pass and 2001 do not. A request's own bound replaces the
  // client's in both directions, so 101 bytes fail under 100 and 5000 pass under 3 MiB. The last
  // row is one byte past 1048576, which the message names as "1 MiB", while 2000 stays in bytes.
  const Case cases[] = {
      {"the client's bound, at it", std::nullopt, 2000, true, ""},
      {"the client's bound, past it", std::nullopt, 2001, false, "2000 bytes"},
      {"a request's own smaller bound", 100, 101, false, "100 bytes"},
      {"a request's own larger bound", std::size_t{3} << 20, 5000, true, ""},
      {"a request's bound in MiB, past it", std::size_t{1} << 20, (std::size_t{1} << 20) + 1, false, "1 MiB"},
  };
  for (const auto& c : cases) {
    HttpRequest request = HttpRequest::get(sized(c.body));
    if (c.request_bound) request.limit_body(*c.request_bound);
    auto answer = bounded->send(request);
    // Stops the test on a mismatch, so the branches below read a body only from an answer and an
    // error only from a failure.
    ASSERT_EQ(answer.has_value(), c.fits) << c.name;
    if (c.fits) {
      EXPECT_EQ(answer->body.size(), c.body) << c.name;
    } else {
      // The message names the address without its query: "/sized", not "/sized?n=2001".
      EXPECT_EQ(answer.error().text(), "the answer from " + server.url("/sized") + " is larger than " +
                                           std::string(c.bound_text) + ", more than this request reads")
          << c.name;
    }
  }

  // No max_body is set here, so kDefaultMaxBody applies.
  auto plain = HttpClient::create(HttpClientOptions{30s});
  ASSERT_TRUE(plain.has_value());
  auto endless = plain->get(server.url("/endless"));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().text(), "the answer from " + server.url("/endless") + " is larger than " +
                                        std::to_string(kDefaultMaxBody >> 20) + " MiB, more than this request reads");
  // This needs kDefaultMaxBody, plus what is buffered on the way, to stay below 256 MiB; raising
  // the default that far means raising the cap in the handler too.
  EXPECT_LT(sent.load(), std::size_t{256} << 20) << "the reading stopped at the bound";
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Eight threads of five requests make the 40 good answers expected below. The threads only
  // count, and the check is made once all are joined.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto answer = client->get(server_.url("/hello"));
        if (answer && answer->status == 201 && answer->body == "hello there") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClientTest, TheWholeRequestTimeOutEndsASlowAnswer) {
  // 200 ms against a handler that holds for up to 30 s, so the time-out comes first by a wide
  // margin.
  auto client = HttpClient::create(HttpClientOptions{200ms});
  ASSERT_TRUE(client.has_value());
  auto answer = client->get(server_.url("/slow"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out);
  EXPECT_TRUE(answer.error().timed_out());
  EXPECT_FALSE(answer.error().text().empty());
}

TEST_F(HttpClientTest, CancellingEndsARequestThatWaitsForTheServer) {
  auto client = HttpClient::create();  // no time-out: only the token can end it
  ASSERT_TRUE(client.has_value());
  CancelToken token;
  // Cancels only after the handler has counted the request, so the token ends one already under
  // way; a token cancelled beforehand is the next test's case.
  std::thread canceller([&] {
    while (slow_hits_.load() == 0) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  auto answer = client->get(server_.url("/slow"), token.stop_token());
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpError::Kind::cancelled);
}

TEST_F(HttpClientTest, ACancelledTokenSendsNothing) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  CancelToken token;
  token.cancel();
  auto answer = client->get(server_.url("/slow"), token.stop_token());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpError::Kind::cancelled);
  // The slow route serves here for its counter: zero shows the client gave up before the server
  // saw a request.
  EXPECT_EQ(slow_hits_.load(), 0);
}

// A loopback port that is bound but not listening refuses connections.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves port 0, which asks the kernel for any free port; getsockname then
    // tells which one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Passed in as the size of the buffer and overwritten with the size of the address returned.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The socket stays open for the object's lifetime, which keeps the port reserved so that no
  // other program starts listening on it.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, FailuresBeforeAnAnswerAreErrorsOfTheirKind) {
  auto client = HttpClient::create(HttpClientOptions{5s});
  ASSERT_TRUE(client.has_value());

  RefusingPort refusing;
  auto refused = client->get("http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::connect);
  // A refusal is reported at once and must not be mistaken for the 5 s limit running out.
  EXPECT_FALSE(refused.error().timed_out());

  struct Case {
    std::string url;
    HttpError::Kind kind;
  };
  // libcurl can handle file and ftp addresses itself when built with them, so the client has to
  // turn them down; they share the kind of a text that is no address at all.
  const Case cases[] = {
      {"file:///etc/passwd", HttpError::Kind::url},
      {"ftp://127.0.0.1/", HttpError::Kind::url},
      {"not an address", HttpError::Kind::url},
  };
  for (const auto& c : cases) {
    auto answer = client->get(c.url);
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(answer.error().kind, c.kind) << c.url << ": " << answer.error().text();
  }
}

TEST(HttpClient, ACertificateNobodyVouchesForIsRefused) {
  const std::string data = ZIMBREL_TEST_DATA;
  LocalServer<httplib::SSLServer> server((data + "/http/self_signed.crt").c_str(),
                                         (data + "/http/self_signed.key").c_str());
  // Checks that the certificate and key were loaded; otherwise a failed request would say nothing
  // about trust.
  ASSERT_TRUE(server.server().is_valid());
  std::atomic<int> hits{0};
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("secret", "text/plain");
  });
  server.start();

  auto client = HttpClient::create(HttpClientOptions{5s});
  ASSERT_TRUE(client.has_value());
  auto answer = client->get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpError::Kind::tls) << answer.error().text();
  // The handshake fails before a request is sent, so the handler is never reached.
  EXPECT_EQ(hits.load(), 0);
}

TEST(HttpClient, TrustsTheGivenAuthorityAndBoundsTheBody) {
  const std::string data = ZIMBREL_TEST_DATA;
  LocalServer<httplib::SSLServer> server((data + "/registry/server.crt").c_str(),
                                         (data + "/registry/server.key").c_str());
  ASSERT_TRUE(server.server().is_valid());
  server.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  server.start();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/sized?n=";

  HttpClientOptions options{5s};
  // The server's certificate is accepted through this file, which takes the place of the system's
  // authorities for this client.
  options.ca_file = data + "/registry/ca.crt";
  options.max_body = 1000;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  auto fits = client->get(base + "1000");
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 1000U);
  auto too_large = client->get(base + "100000");
  ASSERT_FALSE(too_large.has_value());
  // Passing the bound has no kind of its own; it counts as a transport error, and only the text
  // tells it apart.
  EXPECT_EQ(too_large.error().kind, HttpError::Kind::transport);
  // Cuts the base at its question mark, because the message leaves out the query.
  EXPECT_EQ(too_large.error().text(), "the answer from " + base.substr(0, base.find('?')) +
                                         " is larger than 1000 bytes, more than this request reads");

  // The given bundle replaces the system's: a server it does not vouch for is refused.
  LocalServer<httplib::SSLServer> stranger((data + "/http/self_signed.crt").c_str(),
                                           (data + "/http/self_signed.key").c_str());
  // This server has no routes. Had its certificate been accepted, a 404 would have come back as an
  // answer, so the error can only come from the connection.
  stranger.start();
  auto refused = client->get("https://127.0.0.1:" + std::to_string(stranger.port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::tls);
}

TEST(HttpClient, TrustsTheGivenCertificatesAloneWhenHeldInMemory) {
  const std::string data = ZIMBREL_TEST_DATA;
  LocalServer<httplib::SSLServer> server((data + "/registry/server.crt").c_str(),
                                         (data + "/registry/server.key").c_str());
  ASSERT_TRUE(server.server().is_valid());
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  LocalServer<httplib::SSLServer> stranger((data + "/http/self_signed.crt").c_str(),
                                           (data + "/http/self_signed.key").c_str());
  std::atomic<int> stranger_hits{0};
  stranger.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++stranger_hits;
    res.set_content("secret", "text/plain");
  });
  stranger.start();

  std::ifstream in(data + "/registry/ca.crt");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file would give an empty text without any error, so this stops the test before
  // it is used as the trusted certificates.
  ASSERT_FALSE(pem.empty());
  HttpClientOptions options{5s};
  options.ca_pem = pem;
  // A file given beside the certificates does not widen the trust.
  options.ca_file = data + "/http/self_signed.crt";
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  auto answer = client->get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->body, "ok");
  auto refused = client->get("https://127.0.0.1:" + std::to_string(stranger.port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::tls);
  EXPECT_EQ(stranger_hits.load(), 0);

  // Certificates that are not PEM vouch for nothing.
  options.ca_pem = std::string("not a certificate");
  // Removes the file so that the unusable text is the only source of trust left.
  options.ca_file.reset();
  auto broken = HttpClient::create(options);
  // Creating the client does not reject the bad text; the failure shows only when a request needs
  // to verify a server.
  ASSERT_TRUE(broken.has_value());
  // The same server that answered "ok" above, so the certificates given are the only difference.
  auto unvouched = broken->get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(unvouched.has_value());
}

}  // namespace
}  // namespace zimbrel::platform
