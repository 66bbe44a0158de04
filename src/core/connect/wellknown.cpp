/*
 * Fetches a coordination server's discovery document and provides the parts that other requests to
 * such a server need: form bodies, JSON answers and refusal texts. fetch_well_known builds the
 * address, creates a client bounded by the options, sends one GET and reads the body into a
 * WellKnownPlenn. The endpoints in that document come back unchecked, so they have to go through
 * check_server_endpoint before anything is sent to them. Both functions work on the normalized
 * server URL, and no state is kept between calls.
 */
#include "core/connect/wellknown.hpp"

#include <utility>

#include "platform/process_text.hpp"
#include "platform/url.hpp"
#include "records/json_documents.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

namespace {

// A form value in application/x-www-form-urlencoded: unreserved characters as they are, a space
// as "+", every other byte as %XX.
std::string form_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned char because a signed one of 0x80 or more would make a
  // negative index into kHex below.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half comes first: "/" is 0x2F, so 0x2F >> 4 gives "2" and 0x2F & 0xF gives "F",
      // written as "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // After the first field the body holds at least its "=", even when name and value are both
    // empty, so this test is false only for the first field.
    if (!body.empty()) body.push_back('&');
    body += form_escape(name);
    body.push_back('=');
    body += form_escape(value);
  }
  return body;
}

nlohmann::json answer_json(std::string_view body) {
  auto value = records::parse_json_value(body);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

// The pointer refers to the string inside `body`, so it is good only while `body` lives and that
// member is not changed. A body that is not an object, such as the null from answer_json, gives
// nullptr.
const std::string* oauth_string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string oauth_refusal_reason(const nlohmann::json& body, std::uint16_t status) {
  if (body.is_object()) {
    // Presence decides here, not type: with status 400, an `error_description` of 5 beside an
    // `error` of "denied" gives "400", and `error` is not looked at.
    if (const auto it = body.find("error_description"); it != body.end())
      return it->is_string() ? platform::printable_text(it->get<std::string>()) : std::to_string(status);
    if (const std::string* error = oauth_string_member(body, "error")) return platform::printable_text(*error);
  }
  return std::to_string(status);
}

std::string well_known_url(std::string_view address) {
  return normalize_server_url(address) + "/.well-known/plenn";
}

std::expected<platform::HttpClient, platform::HttpError> coordination_client(
    const CoordinationOptions& options, std::optional<std::chrono::milliseconds> timeout) {
  platform::HttpClientOptions client;
  client.timeout = timeout.value_or(options.request_timeout);
  client.ca_file = options.ca_file;
  client.max_body = kCoordinationAnswerLimit;
  return platform::HttpClient::create(std::move(client));
}

std::expected<WellKnownPlenn, DiscoveryError> fetch_well_known(std::string_view address, std::stop_token stop,
                                                               const CoordinationOptions& options) {
  const std::string url = well_known_url(address);
  // Shared by the two failures that leave no answer at all: a client that could not be created and
  // a request that did not complete.
  const auto unreachable = [&](const platform::HttpError& error) {
    return std::unexpected(
        DiscoveryError{DiscoveryError::Unreachable{normalize_server_url(address), platform::ErrorChain(error.text())}});
  };
  auto client = coordination_client(options);
  if (!client) return unreachable(client.error());
  auto answer = client->send(platform::HttpRequest::get(url).header("Accept", "application/json"), std::move(stop));
  if (!answer) return unreachable(answer.error());
  // The status is tested before the body is read, so an HTML page sent with a 404 is reported as
  // NotPlenn with that status and not as Malformed.
  if (!answer->success()) return std::unexpected(DiscoveryError{DiscoveryError::NotPlenn{url, answer->status}});
  WellKnownPlenn document;
  records::ReadingError error;
  if (!records::read_json_document(answer->body, document, error, [](records::JsonReader& reader, WellKnownPlenn& out) {
        return records::read_well_known_json(reader, out);
      })) {
    return std::unexpected(DiscoveryError{DiscoveryError::Malformed{url, platform::ErrorChain(error.to_string())}});
  }
  return document;
}

std::expected<void, DiscoveryError> check_server_endpoint(std::string_view address, std::string_view what,
                                                          std::string_view endpoint) {
  using Problem = DiscoveryError::EndpointProblem;
  const std::string server = normalize_server_url(address);
  const auto refuse = [&](Problem problem, std::string origin) {
    return std::unexpected(DiscoveryError{
        DiscoveryError::UnsafeEndpoint{server, std::string(what), platform::printable_text(endpoint), problem, std::move(origin)}});
  };
  // `own` may be empty when the given address has no web origin; the refusals then show the
  // normalized server URL in its place.
  const auto own = platform::web_origin(server);
  const auto target = platform::web_origin(endpoint);
  if (!target) return refuse(Problem::NotWebAddress, own ? own->text() : server);
  // Passing this test does not accept the endpoint, since the origin is still compared below. With
  // an https server, a plain http loopback endpoint gets past here and is then refused as
  // OtherOrigin because the schemes differ.
  if (target->scheme != "https" && !target->is_loopback() && !(own && own->scheme == "http"))
    return refuse(Problem::NotHttps, own ? own->text() : server);
  if (!own || *own != *target) return refuse(Problem::OtherOrigin, own ? own->text() : server);
  return {};
}

}  // namespace zimbrel::core
