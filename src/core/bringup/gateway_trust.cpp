/*
 * Reads the gateway's root certificate by running cat in its container through compose, accepts
 * the output only if it is PEM certificate text throughout, and builds HTTP clients that carry it.
 * local_client_maker wraps the reading in a closure, so the container is asked when a client is
 * made and not when the maker is.
 */
#include "core/bringup/gateway_trust.hpp"

#include <fmt/format.h>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/caddyfile.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

constexpr std::size_t kLongestRoot = std::size_t{64} << 10;
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

}  // namespace

// Takes one certificate per turn: skip white space, require the begin marker, check the body, cut
// through the end marker. Text after the last certificate fails because it does not start with the
// marker, and white space alone fails because no certificate was counted.
bool is_pem_certificate(std::string_view text) {
  if (text.empty() || text.size() > kLongestRoot) return false;
  bool any = false;
  while (true) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return any;
    text.remove_prefix(start);
    if (!text.starts_with(kBegin)) return false;
    const std::size_t end = text.find(kEnd);
    if (end == std::string_view::npos) return false;
    const std::string_view body = text.substr(kBegin.size(), end - kBegin.size());
    for (const char c : body) {
      // A dash is not in this set, so a second begin marker ahead of the end marker is refused.
      // The body is checked by its characters and not decoded.
      const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=' || c == '\r' || c == '\n';
      if (!base64) return false;
    }
    text.remove_prefix(end + kEnd.size());
    any = true;
  }
}

std::expected<std::string, std::string> read_gateway_root(const std::filesystem::path& folder,
                                                          const records::HubConfig& config, std::stop_token stop) {
  const std::string& gateway = config.gateway.host;
  platform::Limits limits;
  limits.deadline = engine_limit(EngineWork::compose_query);
  limits.stop = std::move(stop);
  // The cap is 131072 bytes, twice the 65536 that is_pem_certificate accepts.
  limits.max_output = kLongestRoot * 2;
  // With -T compose allocates no terminal, which could otherwise change the line endings of the
  // output.
  auto run = platform::run_captured(
      engine_in_folder(folder, {"compose", "exec", "-T", gateway, "cat", std::string(kGatewayRootCertificate)}),
      limits);
  if (!run) {
    return std::unexpected(
        fmt::format("the root certificate of the gateway `{}` could not be read: {}", gateway, run.error().text()));
  }
  // The command ran but failed, for example because the file is not there yet. Its error output is
  // added to the text only if something is left after trimming.
  if (!run->status.success()) {
    const std::string said(platform::trim_ascii(platform::utf8_lossy(run->err)));
    return std::unexpected(fmt::format("the root certificate of the gateway `{}` could not be read{}{}", gateway,
                                       said.empty() ? "" : ": ", said));
  }
  if (!is_pem_certificate(run->out)) {
    return std::unexpected(fmt::format("the gateway `{}` holds no PEM certificate at {}", gateway,
                                       kGatewayRootCertificate));
  }
  return std::move(run->out);
}

LocalClientMaker local_client_maker(const records::HubConfig& config,
                                    std::function<std::expected<std::string, std::string>()> read_root) {
  // Only the flag is copied, so the returned maker does not depend on the config staying alive.
  const bool ssl = config.gateway.ssl;
  return [ssl, read_root = std::move(read_root)](
             std::chrono::milliseconds timeout) -> std::expected<platform::HttpClient, std::string> {
    platform::HttpClientOptions options{timeout};
    if (ssl) {
      // The root is read anew on each call, so a call that failed early can succeed later with the
      // same maker.
      auto root = read_root();
      if (!root) return std::unexpected(std::move(root.error()));
      options.ca_pem = std::move(*root);
    }
    auto client = platform::HttpClient::create(std::move(options));
    if (!client) return std::unexpected(client.error().text());
    return std::move(*client);
  };
}

LocalClientMaker local_client_maker(const std::filesystem::path& folder, const records::HubConfig& config) {
  // Both are captured by value because the maker can outlive the caller's arguments.
  return local_client_maker(config, [folder, config] { return read_gateway_root(folder, config); });
}

}  // namespace zimbrel::core
