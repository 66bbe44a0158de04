/*
 * Asks a container registry over its HTTP API for a repository's tags or for the digest of a tag.
 * Both queries parse the image reference, build the address and go through one shared exchange,
 * which on a 401 gets a bearer token from the server named in the challenge and asks once more.
 * Text taken from answers is checked before it goes into a header or is returned as a digest, and
 * the token server's address is vetted before anything is sent to it. Failures come back as
 * readable text.
 */
#include "core/update/registry_client.hpp"

#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"
#include "platform/url.hpp"
#include "records/json_record.hpp"

namespace zimbrel::core {

namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

// A missing "tags" key is not a reading error; the answer then keeps its default value.
constexpr std::array tags_fields{
    records::json_field<&TagsAnswer::tags>("tags", records::Need::defaulted),
};
constexpr records::RecordSpec<TagsAnswer> tags_spec{"Tags", tags_fields};

// Token servers may use either name, so neither is required here; fetch_bearer_token picks one and
// fails when both are absent.
constexpr std::array token_fields{
    records::json_field<&TokenAnswer::token>("token", records::Need::optional),
    records::json_field<&TokenAnswer::access_token>("access_token", records::Need::optional),
};
constexpr records::RecordSpec<TokenAnswer> token_spec{"Token", token_fields};

// Every byte a tab or printable ASCII: what a header value must be before it is used.
bool visible_text(std::string_view text) {
  for (const char c : text) {
    // `char` may be signed, and bytes above 127 would then compare as negative numbers.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Encodes byte by byte and leaves only letters, digits and - . _ ~ as they are.
// "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull", where ':' is 0x3A and gives the
// digits 3 and A. A multi-byte UTF-8 character becomes several such groups.
std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string reading_failure(const records::ReadingError& error) {
  return "the registry's answer could not be read: " + error.to_string();
}

// Sends the question; on a 401 fetches a token once and asks again with it. Answers the final
// answer whatever its status.
std::expected<HttpResponse, std::string> ask(const HttpClient& client, HttpRequest request,
                                             const ImageReference& reference, std::stop_token stop) {
  auto answer = client.send(request, stop);
  if (!answer) return std::unexpected(answer.error().text());
  // Any status but 401 goes back as it is; the callers decide what counts as a success.
  if (answer->status != 401) return std::move(*answer);
  const auto challenge = answer->header("www-authenticate");
  // The challenge comes from the registry and steers the next request, so it must be present and
  // plain text.
  if (!challenge || !visible_text(*challenge)) return std::unexpected("registry asked for auth without saying how");
  auto token = fetch_bearer_token(client, *challenge, reference, stop);
  if (!token) return std::unexpected(std::move(token.error()));
  request.header("Authorization", "Bearer " + *token);
  // Sent a second time and no more: another 401 is returned to the caller, so a registry that
  // rejects its own token cannot cause a loop.
  auto again = client.send(request, stop);
  if (!again) return std::unexpected(again.error().text());
  return std::move(*again);
}

// `tail` has to begin with a slash, since none is added after the repository.
std::string api_url(const ImageReference& reference, std::string_view tail) {
  return "https://" + reference.host + "/v2/" + reference.repository + std::string(tail);
}

}  // namespace

// Splits a reference into host, repository and tag, with the public registry and "latest" as
// defaults. "team/app:2" gives the public endpoint, "team/app" and "2"; "localhost:5000/app" gives
// "localhost:5000", "app" and "latest".
ImageReference parse_image_reference(std::string_view reference) {
  // The digest goes first, because the colon inside "@sha256:..." would otherwise be found as the
  // start of a tag.
  if (const auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);

  std::string_view name = reference;
  std::string tag = "latest";
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    const auto after = reference.substr(colon + 1);
    // A slash after the last colon means that the colon belongs to a port, as in
    // "localhost:5000/app", and that no tag was given.
    if (after.find('/') == std::string_view::npos) {
      name = reference.substr(0, colon);
      tag = std::string(after);
    }
  }

  ImageReference out;
  out.tag = std::move(tag);
  out.host = std::string(public_registry_endpoint);
  out.repository = std::string(name);
  if (const auto slash = name.find('/'); slash != std::string_view::npos) {
    const auto first = name.substr(0, slash);
    // The first part is a host only if it holds a dot or a colon or is "localhost"; otherwise, as
    // in "team/app", it belongs to the repository. The public registry's domain is swapped for the
    // endpoint that serves its API.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      out.host = first == public_registry_domain ? std::string(public_registry_endpoint) : std::string(first);
      out.repository = std::string(name.substr(slash + 1));
    }
  }
  // Repositories with a single name live under "library/" on the public registry, so "app" is
  // asked for as "library/app". Other hosts keep the name as written.
  if (out.host == public_registry_endpoint && out.repository.find('/') == std::string::npos)
    out.repository = "library/" + out.repository;
  return out;
}

// Limits both the time and the size of an answer, as the registry decides how long its tag list
// is.
platform::HttpClientOptions registry_http_options() {
  platform::HttpClientOptions options;
  options.timeout = registry_timeout;
  options.max_body = registry_max_body;
  return options;
}

// Only the host and repository of the reference matter here; its tag is ignored. A refusal that
// remains after the token exchange arrives as an ordinary answer and is turned into an error by
// the status check.
std::expected<std::vector<std::string>, std::string> fetch_repository_tags(std::string_view reference,
                                                                           const platform::HttpClientOptions& options,
                                                                           std::stop_token stop) {
  const ImageReference parsed = parse_image_reference(reference);
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(client.error().text());
  auto answer = ask(*client, HttpRequest::get(api_url(parsed, "/tags/list")), parsed, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->success()) return std::unexpected("registry answered " + status_with_reason(answer->status));
  auto tags = read_tags_answer(answer->body);
  if (!tags) return std::unexpected(reading_failure(tags.error()));
  return std::move(tags->tags);
}

// Gets the digest that the tag has at the registry now; a digest written in the reference has been
// dropped by the parsing. HEAD is enough, since the digest comes in a header and the manifest
// itself is not needed.
std::expected<std::string, std::string> fetch_manifest_digest(std::string_view reference,
                                                              const platform::HttpClientOptions& options,
                                                              std::stop_token stop) {
  const ImageReference parsed = parse_image_reference(reference);
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(client.error().text());
  HttpRequest request;
  request.method = "HEAD";
  request.url = api_url(parsed, "/manifests/" + parsed.tag);
  // A registry picks the manifest form by the accepted media types, and the digest depends on the
  // form chosen.
  request.header("Accept", std::string(manifest_media_types));
  auto answer = ask(*client, std::move(request), parsed, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->success()) return std::unexpected("registry answered " + status_with_reason(answer->status));
  auto digest = answer->header("docker-content-digest");
  if (!digest || !visible_text(*digest)) return std::unexpected("registry did not report a digest");
  return std::move(*digest);
}

// Gives the reason for not asking a token server, or nothing when it may be asked. Plain http
// passes only when both the realm and the registry are on this machine.
std::optional<std::string> refused_realm(std::string_view realm, const ImageReference& reference) {
  // The token request carries no credential, so the token server may be any https host; only a
  // registry on this machine may send it to a plain http server on this machine too.
  const auto origin = platform::web_origin(realm);
  const auto registry = platform::web_origin("https://" + reference.host);
  const auto authority_start = realm.find("://");
  const std::string_view authority =
      authority_start == std::string_view::npos
          ? realm
          : realm.substr(authority_start + 3, realm.find_first_of("/?#", authority_start + 3) - authority_start - 3);
  const bool secure = origin && (origin->scheme == "https" ||
                                 (origin->is_loopback() && registry && registry->is_loopback()));
  const bool user_info = authority.find('@') != std::string_view::npos;
  if (secure && !user_info) return std::nullopt;
  // The realm is remote text, so it is made printable before it goes into a message.
  const std::string shown = platform::printable_text(realm);
  if (user_info) {
    return "registry " + reference.host + " sent its token request to " + shown +
           ", which carries a user name or password; nothing was sent there";
  }
  return "registry " + reference.host + " sent its token request to " + shown +
         ", which is not an https address; nothing was sent there";
}

// Trades a challenge for a token. The realm is checked before the request is built, and the token
// before it is handed to `ask`, which puts it into the Authorization header.
std::expected<std::string, std::string> fetch_bearer_token(const HttpClient& client, std::string_view challenge,
                                                           const ImageReference& reference, std::stop_token stop) {
  constexpr std::string_view scheme = "Bearer ";
  while (challenge.starts_with(scheme)) challenge.remove_prefix(scheme.size());
  const auto params = platform::parse_auth_challenge_params(challenge);
  const auto realm = params.find("realm");
  if (realm == params.end()) return std::unexpected("auth challenge without a realm");

  if (auto refused = refused_realm(realm->second, reference)) return std::unexpected(std::move(*refused));

  const auto scope = params.find("scope");
  // If the challenge names no scope, pull access to just this repository is asked for.
  const std::string scope_text =
      scope != params.end() ? scope->second : "repository:" + reference.repository + ":pull";
  std::string url = realm->second;
  // The realm may already carry a query, in which case the parameters are joined to it with '&'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "scope=" + percent_encoded(scope_text);
  if (const auto service = params.find("service"); service != params.end())
    url += "&service=" + percent_encoded(service->second);

  auto answer = client.get(std::move(url), stop);
  if (!answer) return std::unexpected(answer.error().text());
  if (answer->status >= 400)
    return std::unexpected("the token server " + realm->second + " answered " + status_with_reason(answer->status));
  auto token = read_token_answer(answer->body);
  if (!token) return std::unexpected(reading_failure(token.error()));
  // "token" wins when both names are given.
  std::optional<std::string> chosen = token->token ? std::move(token->token) : std::move(token->access_token);
  if (!chosen) return std::unexpected("auth server issued no token");
  // The token goes into a request header: a line break in it would add headers of its own.
  if (!visible_text(*chosen)) return std::unexpected("auth server issued a token that is not plain text");
  return std::move(*chosen);
}

// Returns either a fully read answer or the error; a partly filled one is dropped.
std::expected<TagsAnswer, records::ReadingError> read_tags_answer(std::string_view text) {
  TagsAnswer out;
  records::ReadingError error;
  if (!records::read_json_document(text, out, error, [](records::JsonReader& reader, TagsAnswer& answer) {
        return records::read_json_record(reader, answer, tags_spec);
      }))
    return std::unexpected(std::move(error));
  return out;
}

std::expected<TokenAnswer, records::ReadingError> read_token_answer(std::string_view text) {
  TokenAnswer out;
  records::ReadingError error;
  if (!records::read_json_document(text, out, error, [](records::JsonReader& reader, TokenAnswer& answer) {
        return records::read_json_record(reader, answer, token_spec);
      }))
    return std::unexpected(std::move(error));
  return out;
}

// Gives the code with its reason, such as "404 Not Found"; a code missing from the table reads
// like "599 <unknown status code>". The table is built once, at the first call.
std::string status_with_reason(std::uint16_t status) {
  static const std::map<std::uint16_t, std::string_view> reasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto found = reasons.find(status);
  return std::to_string(status) + " " +
         std::string(found != reasons.end() ? found->second : std::string_view("<unknown status code>"));
}

}  // namespace zimbrel::core
