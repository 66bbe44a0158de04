#pragma once

// The first request of every conversation with a coordination server: its discovery document,
// and the checks that every endpoint a server names passes before anything is sent there.
//
// Every request to a coordination server is bounded by a whole-request time-out and ends at
// once when the caller's stop token is triggered (the command's Ctrl-C). The client follows no
// redirect, so a device code or token never leaves for an address that was not checked.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/connect/discovery.hpp"
#include "core/connect/wellknown_error.hpp"
#include "platform/http.hpp"
#include "records/well_known.hpp"

namespace zimbrel::core {

using records::WellKnownPlenn;

// How requests to a coordination server are made.
struct CoordinationOptions {
  // Bounds each request from its start to the last byte of the answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Certificates are checked against this PEM bundle instead of the system's trusted ones.
  std::optional<std::string> ca_file;
};

// "{normalized server}/.well-known/plenn".
std::string well_known_url(std::string_view address);

// GETs the discovery document with "Accept: application/json". No answer is Unreachable (the
// normalized server), a status outside 2xx NotPlenn, a body that does not read Malformed.
std::expected<WellKnownPlenn, DiscoveryError> fetch_well_known(std::string_view address, std::stop_token stop = {},
                                                               const CoordinationOptions& options = {});

// Checks an address that a server named (in its discovery document or in a grant) before
// anything is sent there: an absolute http(s) address on the server's own origin (scheme, host
// and port of the normalized server URL), and https unless its host is a loopback address or
// the server itself was given as http. A refusal is UnsafeEndpoint naming the server, what the
// address is for and the address.
std::expected<void, DiscoveryError> check_server_endpoint(std::string_view address, std::string_view what,
                                                          std::string_view endpoint);

// "name=value&…", each name and value form-encoded (application/x-www-form-urlencoded).
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// An answer's body as JSON: null when it is empty or not JSON (read by the depth-limited reader).
nlohmann::json answer_json(std::string_view body);
// The member `key` of an answer object when it is a string.
const std::string* oauth_string_member(const nlohmann::json& body, const char* key);
// Why a server refused: `error_description` when present (the status digits when it is not a
// string), else a string `error`, else the status digits; shown through platform::printable_text.
std::string oauth_refusal_reason(const nlohmann::json& body, std::uint16_t status);

// The most of a coordination server's answer that is read: its documents are a few KiB.
inline constexpr std::size_t kCoordinationAnswerLimit = std::size_t{4} << 20;

// The HTTP client of one request: the options' time-out (or `timeout` when given), CA bundle and
// answer bound.
std::expected<platform::HttpClient, platform::HttpError> coordination_client(
    const CoordinationOptions& options, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace zimbrel::core
