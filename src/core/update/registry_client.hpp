#pragma once

// A client of container registries (HTTP API v2 over HTTPS): the tags of a repository and the
// manifest digest of a tag, with an anonymous bearer token fetched when a registry answers 401.
// Every call builds its own HTTP client, sends at most three requests and keeps nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

// The API host of the public registry, for references that name no registry, and the short
// domain that users write for it.
inline constexpr std::string_view public_registry_endpoint = "registry-1.docker.io";
inline constexpr std::string_view public_registry_domain = "docker.io";

// The Accept value of a manifest question: lists and indexes first, then single manifests.
inline constexpr std::string_view manifest_media_types =
    "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json";

struct ImageReference {
  std::string host;
  std::string repository;
  std::string tag;
  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

// Host, repository and tag of a reference; a digest after "@" is dropped, a missing tag is
// "latest", and the public registry's repositories without a "/" go under "library/".
ImageReference parse_image_reference(std::string_view reference);

// The client every registry question is asked with: a 10-second whole-request time-out and a
// bound on the bodies read.
inline constexpr std::chrono::seconds registry_timeout{10};
inline constexpr std::size_t registry_max_body = 8 * 1024 * 1024;
platform::HttpClientOptions registry_http_options();

// The tags of the reference's repository, in the registry's order (one answer, no further pages).
std::expected<std::vector<std::string>, std::string> fetch_repository_tags(
    std::string_view reference, const platform::HttpClientOptions& options = registry_http_options(),
    std::stop_token stop = {});

// The digest the registry reports for the reference's tag ("sha256:..."), as written there.
std::expected<std::string, std::string> fetch_manifest_digest(
    std::string_view reference, const platform::HttpClientOptions& options = registry_http_options(),
    std::stop_token stop = {});

// An anonymous token from the realm the challenge names, for the challenge's scope or else pull
// access to the reference's repository.
std::expected<std::string, std::string> fetch_bearer_token(const platform::HttpClient& client,
                                                           std::string_view challenge, const ImageReference& reference,
                                                           std::stop_token stop = {});

// Nothing when a token may be asked for at the realm: an https address without a user name or
// password (on any host: the request carries no credential), or a plain http one on this machine
// for a registry on this machine. Otherwise the refusal's text, and no request goes there.
std::optional<std::string> refused_realm(std::string_view realm, const ImageReference& reference);

// The answers of a registry's tags list and of its token server.
struct TagsAnswer {
  std::vector<std::string> tags;
  friend bool operator==(const TagsAnswer&, const TagsAnswer&) = default;
};
struct TokenAnswer {
  std::optional<std::string> token;
  std::optional<std::string> access_token;
  friend bool operator==(const TokenAnswer&, const TokenAnswer&) = default;
};
std::expected<TagsAnswer, records::ReadingError> read_tags_answer(std::string_view text);
std::expected<TokenAnswer, records::ReadingError> read_token_answer(std::string_view text);

// "404 Not Found"; "<unknown status code>" in place of a phrase for a status no standard names.
std::string status_with_reason(std::uint16_t status);

}  // namespace zimbrel::core
