/*
 * Lets a test play the registry and then inspect what the client under test sent. A test adds its
 * routes through server(), calls start(), and reads the recorded requests with seen() or
 * seen_at(). Recording happens on httplib's own threads while the test thread reads, so mutex_
 * guards the list and readers get copies.
 */
#pragma once

// A stand-in registry over TLS on a loopback port, with a certificate from the test CA in
// tests/data/registry, and the client settings that trust that CA only.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/update/registry_client.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // "a=b&c=d" as sent
  std::string authorization;
  std::string accept;
};

class StandInRegistry {
 public:
  StandInRegistry()
      : server_((std::string(ZIMBREL_TEST_DATA) + "/registry/server.crt").c_str(),
                (std::string(ZIMBREL_TEST_DATA) + "/registry/server.key").c_str()) {
    // Runs ahead of routing, so a request to a path without a route is recorded too.
    server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::string query;
      for (const auto& [key, value] : req.params) query += (query.empty() ? "" : "&") + key + "=" + value;
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{req.method, req.path, query, req.get_header_value("Authorization"),
                                  req.get_header_value("Accept")});
      // Unhandled lets the request go on to the test's routes; Handled would end it here with no
      // route run.
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  httplib::SSLServer& server() { return server_.server(); }
  void start() { server_.start(); }

  // host:port as image references name it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> seen_at(const std::string& path) {
    std::vector<SeenRequest> out;
    // seen() takes the lock itself, and std::mutex is not recursive, so this method must not hold
    // it.
    for (auto& request : seen())
      if (request.path == path) out.push_back(request);
    return out;
  }

  static platform::HttpClientOptions options() {
    auto options = core::registry_http_options();
    options.ca_file = std::string(ZIMBREL_TEST_DATA) + "/registry/ca.crt";
    return options;
  }

 private:
  LocalServer<httplib::SSLServer> server_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace zimbrel::testing
