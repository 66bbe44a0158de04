/*
 * Holds the rules for making a service block and for judging the names, images and addresses that
 * go into it. New blocks start from the catalogue row of their name, and the catalogue's image
 * also serves as the minimum that given images are compared with. Bucket and database names are
 * formed or checked here before they are stored in a block. The functions keep no state: a refusal
 * comes back as an empty result, false or a DatabaseNameError, and add_bucket_if_missing is the
 * one that changes its argument.
 */
#include "core/config/hub_rules.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "core/config/buckets.hpp"
#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/error_debug.hpp"
#include "core/engine/hosts.hpp"
#include "core/config/secrets.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// An unsigned 32-bit decimal number, an optional leading '+' allowed; nothing for anything else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars stops at the first character that is no digit, so the comparison of `end` is what
  // refuses "12a". A number above 4294967295 sets `error`, and a second sign, as in "++5", is
  // refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The digest has to go before a search for the last colon, since in "app:3@sha256:..." that colon
// belongs to the digest. Without an '@' the whole text stays.
std::string_view cut_at_digest(std::string_view image) { return image.substr(0, image.find('@')); }

struct RepositoryAndTag {
  std::string_view repository;
  std::string_view tag;
};

// Both parts are views into `image` and must not outlive it. The split ignores slashes:
// "host:5000/app" gives the tag "5000/app", which parse_u32 then refuses as a number.
std::optional<RepositoryAndTag> split_at_last_colon(std::string_view image) {
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return RepositoryAndTag{image.substr(0, colon), image.substr(colon + 1)};
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string DatabaseNameError::message() const {
  switch (kind) {
    case Kind::Name:
      return fmt::format(
          "`{}` asks for a database called `{}`, which is not a name Postgres takes unquoted: a lower-case letter, "
          "then lower-case letters, digits and underscores",
          service, name);
    case Kind::Twice:
      return fmt::format("`{}` asks for the database `{}` twice", service, name);
    case Kind::TooLong:
      return fmt::format(
          "`{}`'s database `{}` would be called `{}` here, which is longer than the {} bytes Postgres keeps of a name",
          service, name, database, kMaxDatabaseNameBytes);
    case Kind::Taken:
      return fmt::format("`{}`'s database `{}` would be called `{}` here, and that is already a database of `{}`",
                         service, name, database, other);
  }
  return {};
}

std::string DatabaseNameError::debug_text() const {
  switch (kind) {
    case Kind::Name:
      return debug::record("Name", {{"service", debug::of(service)}, {"name", debug::of(name)}});
    case Kind::Twice:
      return debug::record("Twice", {{"service", debug::of(service)}, {"name", debug::of(name)}});
    case Kind::TooLong:
      return debug::record("TooLong",
                           {{"service", debug::of(service)}, {"name", debug::of(name)}, {"database", debug::of(database)}});
    case Kind::Taken:
      return debug::record("Taken", {{"service", debug::of(service)},
                                     {"name", debug::of(name)},
                                     {"database", debug::of(database)},
                                     {"other", debug::of(other)}});
  }
  return {};
}

// A name that the catalogue lacks still gets a block, but one that is disabled and has no image.
// Redis and admin start switched on here; apply_contract_to_block later sets or clears them by the
// contract's needs.
ServiceBlock service_block_defaults(std::string_view name, bool mount_github, platform::RandomSource& random) {
  const CatalogueRecord* row = catalogue_entry(name);
  ServiceBlock block;
  block.allowed_hosts = {"*"};
  block.auth_config = records::Kinded{"local"};
  block.path_config = records::Kinded{"local"};
  block.redis_config = records::Kinded{"local"};
  block.admin_config = records::Kinded{"global"};
  block.host = std::string(name);
  block.secret_key = random_string(ALPHABET_WITH_SYMBOLS, 50, random);
  if (row != nullptr) block.image = std::string(row->default_image);
  block.enabled = row != nullptr && row->in_default_template;
  block.internal_port = 80;
  block.mount_github = mount_github;
  if (name == "zephran") block.ollama_config = records::Kinded{"local"};
  if (name == "tarrow") {
    block.provenance_issuer = "tarrow";
    block.provenance_kid = "tarrow-prov-1";
  }
  if (name == "cobbard") block.ensured_repositories = std::vector<std::string>{"yormund/velm:main", "yormund/renderer:main"};
  return block;
}

records::LocalBucket local_bucket(std::string_view bucket_name) {
  return records::LocalBucket{"local", std::string(bucket_name)};
}

// The purpose alone decides: a purpose that is present keeps its bucket even when `bucket_name`
// differs. New entries go to the end, so the order of the others stays.
bool add_bucket_if_missing(std::vector<std::pair<std::string, records::LocalBucket>>& buckets,
                           std::string_view purpose, std::string_view bucket_name) {
  for (const auto& [existing, bucket] : buckets) {
    if (existing == purpose) return false;
  }
  buckets.emplace_back(std::string(purpose), local_bucket(bucket_name));
  return true;
}

bool is_valid_bucket_name(std::string_view name) {
  // The length comes first because front() and back() below need a text that is not empty.
  if (name.size() < 3 || name.size() > 63) return false;
  if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
  for (char c : name) {
    if (!is_lower_alnum(c) && c != '-') return false;
  }
  return true;
}

std::expected<std::string, DatabaseNameError> database_name(std::string_view service, std::string_view key) {
  const auto refused = [&] {
    return std::unexpected(DatabaseNameError{DatabaseNameError::Kind::Name, std::string(service), std::string(key), {}, {}});
  };
  // The key is checked alone as well as in the joined name, because the service's prefix would
  // hide a bad start: by the rule in the Name message, "9x" is refused although "blog_9x" begins
  // with a letter.
  if (!is_valid_service_name(key)) return refused();
  std::string name = fmt::format("{}_{}", service, key);
  if (!is_valid_service_name(name)) return refused();
  // Postgres cuts longer names short, so two long names could end up as one database. With plain
  // names, a service of 40 bytes and a key of 22 make 63 with the underscore and fit; one byte
  // more is TooLong.
  if (name.size() > kMaxDatabaseNameBytes) {
    return std::unexpected(
        DatabaseNameError{DatabaseNameError::Kind::TooLong, std::string(service), std::string(key), name, {}});
  }
  return name;
}

std::optional<std::string> service_source_repository(const ServiceBlock& block) {
  // An absolute override is a path on this machine and names no repository, so the block's own
  // source answers instead.
  if (block.source_override && !is_absolute_path(*block.source_override)) return *block.source_override;
  if (block.source) return block.source->repository;
  return std::nullopt;
}

std::vector<std::string> service_database_names(const ServiceBlock& block) {
  std::vector<std::string> names;
  names.reserve(block.databases.size());
  for (const auto& [key, name] : block.databases) names.push_back(name);
  return names;
}

std::optional<ServiceName> service_name_by_host(const HubConfig& config, std::string_view host) {
  std::vector<ServiceName> names;
  names.reserve(config.services.size());
  for (const auto& [name, block] : config.services) names.push_back(name);
  return first_service_with_host(config, names, host);
}

std::optional<std::string> ricker_image_for_hub(const HubConfig& config) {
  const ServiceBlock& tarrow = hub_service_by_name(config, "tarrow");
  // This comes before the hub's own setting, so a configured runner image has no effect while the
  // task service is disabled or lacks an image.
  if (!tarrow.enabled || !tarrow.image) return std::nullopt;
  if (config.ricker_image) return *config.ricker_image;
  return derive_ricker_image(*tarrow.image);
}

// Given "host:5000/team/app:7@sha256:...", the digest is dropped, since it identifies the other
// image, and the result is "host:5000/team/app-ricker:7".
std::string derive_ricker_image(std::string_view image) {
  const std::string_view cut = cut_at_digest(image);
  const auto slash = cut.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto colon = cut.rfind(':');
  // A colon before the last slash belongs to a registry port, not to a tag. "host:5000/app" thus
  // becomes "host:5000/app-ricker" and is not cut at the port.
  if (colon == std::string_view::npos || colon < name_start) return std::string(cut) + "-ricker";
  return fmt::format("{}-ricker{}", cut.substr(0, colon), cut.substr(colon));
}

// With a catalogue image "app:12", "app:9" gives "app:12", while "app:12" and "app:15" give
// nothing. An image of another repository, or one with a tag such as "9.1" that is no whole
// number, also gives nothing and is left as it is.
std::optional<std::string> minimum_image_if_below(std::string_view service, std::string_view image) {
  const auto catalogue_image = catalogue_default_image(service);
  if (!catalogue_image) return std::nullopt;
  const auto minimum = split_at_last_colon(*catalogue_image);
  const auto given = split_at_last_colon(cut_at_digest(image));
  if (!minimum || !given || minimum->repository != given->repository) return std::nullopt;
  // "latest" has no number to compare, so it is answered with the catalogue image outright.
  if (given->tag == "latest") return std::string(*catalogue_image);
  const auto minimum_number = parse_u32(minimum->tag);
  const auto given_number = parse_u32(given->tag);
  if (!minimum_number || !given_number || *given_number >= *minimum_number) return std::nullopt;
  return std::string(*catalogue_image);
}

// Unlike minimum_image_if_below, this reads only the part of the tag before the first dot: against
// "app:12", "app:12.3" passes and "app:11.9" does not. A service without a catalogue image passes,
// whereas a given tag that does not start with a plain number, "latest" among them, fails.
bool image_meets_minimum_major(std::string_view service, std::string_view image) {
  const auto catalogue_image = catalogue_default_image(service);
  if (!catalogue_image) return true;
  const auto minimum = split_at_last_colon(*catalogue_image);
  if (!minimum) return true;
  const auto given = split_at_last_colon(cut_at_digest(image));
  if (!given) return false;
  const auto major = parse_u32(given->tag.substr(0, given->tag.find('.')));
  if (!major) return false;
  if (given->repository != minimum->repository) return false;
  const auto minimum_number = parse_u32(minimum->tag);
  return minimum_number && *major >= *minimum_number;
}

std::optional<std::string> pick_private_ipv4(std::span<const std::string> texts) {
  std::optional<std::string> first;
  for (const std::string& text : texts) {
    const std::string_view trimmed = platform::trim_ascii(text);
    // Four numbers of up to three digits and three dots make at most 15 characters, so longer text
    // cannot be a dotted address.
    if (trimmed.size() > 15) continue;
    // inet_pton needs text that ends in a null byte, which a view does not promise.
    const std::string candidate(trimmed);
    std::array<std::uint8_t, 4> bytes{};
    if (::inet_pton(AF_INET, candidate.c_str(), bytes.data()) != 1) continue;
    const std::string dotted = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    // A private address ends the search at once. One of the Other range is only remembered, and
    // only the first, in case no private one follows; the remaining ranges are passed over.
    switch (classify_ip_address(dotted)) {
      case AddressRange::Private:
        return dotted;
      case AddressRange::Other:
        if (!first) first = dotted;
        break;
      default:
        break;
    }
  }
  return first;
}

// Judges the text alone and does not look at the disk; an empty text is not absolute.
bool is_absolute_path(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

}  // namespace zimbrel::core
