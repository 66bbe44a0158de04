/*
 * Keeps the login a coordination server left a hub, and derives from it what the hub's services
 * are configured with. Reading goes through read_hub_credentials, which tells an absent file from
 * an unusable one; load_hub_credentials folds the two together, while load_coordination_trust
 * passes the error on. The two functions that change the file first refresh the reporter seed as
 * if the change were already made, then touch the file, and refresh the seed again from the folder
 * if that second step fails. The envelope functions work on values alone, choosing between the
 * grants in a fixed order.
 */
#include "core/state/credentials.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/state/reporter_seed.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "platform/unicode_space.hpp"
#include "records/json_documents.hpp"
#include "records/json_output.hpp"
#include "records/json_reader.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The bytes of one UTF-8 character after its first have the top bits 10 and are skipped once the
// first has been replaced. "Zoë-1" becomes "Zo__1": one "_" for the two bytes of "ë", one for the
// dash.
void append_sanitized(std::string& out, std::string_view text) {
  bool in_character = false;  // inside a multi-byte character already replaced
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_character && (c & 0xC0) == 0x80) continue;
    in_character = c >= 0x80;
    out.push_back(is_ascii_alnum(c) ? ch : '_');
  }
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

fs::path hub_credentials_path(const fs::path& folder) { return folder / kCredentialsFileName; }

fs::path deregistered_credentials_path(const fs::path& folder) { return folder / kDeregisteredCredentialsFileName; }

std::string CredentialsUnreadable::message() const { return fmt::format("{} cannot be read ({})", path, reason); }

std::string CredentialsUnreadable::render_refusal() const {
  return fmt::format(
      "{}, so this hub's services cannot be given the login it holds, and nothing was changed. Repair the file, "
      "then run this command again.",
      message());
}

std::expected<std::optional<HubCredentials>, CredentialsUnreadable> read_hub_credentials(const fs::path& folder) {
  const fs::path path = hub_credentials_path(folder);
  const auto unreadable = [&path](std::string reason) {
    return std::unexpected(CredentialsUnreadable{path.string(), std::move(reason)});
  };
  auto text = platform::read_text_file(path, kCredentialsFileLimit);
  if (!text) {
    // Only a missing file is success without credentials. Every other failure has to reach the
    // caller as an error, or a hub with a damaged file would pass for one without a login.
    if (text.error().missing()) return std::optional<HubCredentials>{};
    if (text.error().not_utf8()) return unreadable("it is not valid UTF-8");
    if (text.error().too_large()) return unreadable(text.error().message());
    return unreadable(text.error().error.message());
  }
  auto credentials = records::parse_hub_credentials(*text);
  if (!credentials) return unreadable(credentials.error().to_string());
  return std::optional<HubCredentials>(std::move(*credentials));
}

// Nothing here can also mean a damaged file, so a caller that must know whether the hub has a
// login needs read_hub_credentials.
std::optional<HubCredentials> load_hub_credentials(const fs::path& folder) {
  auto credentials = read_hub_credentials(folder);
  if (!credentials) return std::nullopt;
  return std::move(*credentials);
}

std::string hub_credentials_text(const HubCredentials& credentials) {
  return records::json_document_text(records::write_hub_credentials_json(credentials));
}

std::expected<void, std::error_code> save_hub_credentials(const fs::path& folder, const HubCredentials& credentials) {
  // Rendered once, so that the seed is derived from exactly the bytes the file will hold.
  const std::string text = hub_credentials_text(credentials);
  // The seed copy first: it is derived, and one that cannot be written leaves the credentials as
  // they were.
  const SeedReplacement incoming[] = {{kCredentialsFileName, text}};
  // Comes before both writes: a folder that is refused here keeps its seed and its credentials as
  // they were.
  if (auto there = require_deployment_folder(folder); !there) return there;
  if (auto seeded = refresh_reporter_seed(folder, incoming); !seeded) return seeded;
  // When this write fails, the seed already speaks of credentials that were not stored, so it is
  // derived again from what the folder holds. The result of that is dropped: the caller gets the
  // error of the write itself.
  if (auto written = platform::write_file_atomic(hub_credentials_path(folder), text, platform::FileAccess::OwnerOnly);
      !written) {
    (void)refresh_reporter_seed(folder);
    return written;
  }
  return {};
}

std::expected<void, std::error_code> set_aside_deregistered_credentials(const fs::path& folder) {
  // No text in place of the file's text stands for a file that is gone, so the seed stops relying
  // on these credentials before they are moved.
  const SeedReplacement gone[] = {{kCredentialsFileName, std::nullopt}};
  if (auto seeded = refresh_reporter_seed(folder, gone); !seeded) return seeded;
  std::error_code error;
  // With no credentials file the rename fails and its error is returned, after the seed has been
  // derived again from the folder.
  fs::rename(hub_credentials_path(folder), deregistered_credentials_path(folder), error);
  if (error) {
    (void)refresh_reporter_seed(folder);
    return std::unexpected(error);
  }
  return {};
}

std::optional<std::string> sanitized_node_id(const HubSelf& self) {
  // A part that is present but empty passes: "a", "" and "b" give "a--b". No sanitized part can
  // contain a dash, so the two dashes are always the separators.
  if (!self.sub || !self.organization || !self.hub) return std::nullopt;
  std::string out;
  append_sanitized(out, *self.sub);
  out.push_back('-');
  append_sanitized(out, *self.organization);
  out.push_back('-');
  append_sanitized(out, *self.hub);
  return out;
}

std::optional<std::string> hub_node_id(const HubEnvelope& envelope) {
  if (!envelope.self) return std::nullopt;
  return sanitized_node_id(*envelope.self);
}

std::optional<std::string> grant_jwks_url(const HubEnvelope& envelope) {
  if (envelope.self && envelope.self->jwks_url) return non_empty(envelope.self->jwks_url);
  if (envelope.mesh.jwks_url) return non_empty(envelope.mesh.jwks_url);
  if (envelope.auth) return non_empty(envelope.auth->jwks_url);
  return std::nullopt;
}

std::optional<GrantedMeshKey> granted_mesh_key(const HubEnvelope& envelope) {
  const HubMeshGrant* grant = &envelope.mesh;
  // The whole grant is switched, not just the key, so the coordination address returned below
  // comes from the same grant as the key. The pointer refers into the envelope and owns nothing.
  if (!grant->ionscale_auth_key && envelope.auth) grant = &*envelope.auth;
  if (!grant->ionscale_auth_key || platform::trim_unicode(*grant->ionscale_auth_key).empty()) return std::nullopt;
  return GrantedMeshKey{std::string(platform::trim_unicode(*grant->ionscale_auth_key)), grant->ionscale_coord_url};
}

CoordinationTrust coordination_trust_from_credentials(const HubCredentials& credentials) {
  CoordinationTrust trust;
  // The issuer is taken as it stands, while an empty address becomes none.
  trust.issuer = credentials.issuer;
  trust.jwks_url = grant_jwks_url(credentials.envelope);
  if (credentials.envelope.self) trust.hub_keys_url = non_empty(credentials.envelope.self->hub_keys_url);
  return trust;
}

std::expected<CoordinationTrust, CredentialsUnreadable> load_coordination_trust(const fs::path& folder) {
  auto credentials = read_hub_credentials(folder);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return *credentials ? coordination_trust_from_credentials(**credentials) : CoordinationTrust{};
}

std::optional<std::string> hub_deletion_url(const std::map<std::string, nlohmann::json>& extra,
                                            const std::optional<std::string>& token_endpoint) {
  // An endpoint that is there but is not a string is passed over, and the token endpoint decides.
  if (const auto found = extra.find("hub_deletion_endpoint"); found != extra.end() && found->second.is_string()) {
    return found->second.get<std::string>();
  }
  if (!token_endpoint) return std::nullopt;
  std::string_view endpoint = *token_endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  constexpr std::string_view token_path = "o/token";
  if (!endpoint.ends_with(token_path)) return std::nullopt;
  // The slash before "o/token" stays, so "x/o/token//" loses its final slashes, is cut to "x/" and
  // becomes "x/f/hubdelete/".
  endpoint.remove_suffix(token_path.size());
  return std::string(endpoint) + "f/hubdelete/";
}

std::vector<std::string> compose_run_shell_args(std::string_view service, std::string_view script) {
  // Options must stand before the service name; what follows it goes to the replaced entrypoint,
  // sh. The script is one argument, so no outer shell splits it. The container is removed
  // afterwards, gets no terminal, and starts none of the services it depends on.
  return {"compose", "run", "--rm", "--no-deps", "-T", "--entrypoint", "sh", std::string(service), "-c",
          std::string(script)};
}

std::expected<void, std::error_code> create_dir_all_at(const std::filesystem::path& folder) {
  return platform::create_folder(folder);
}

}  // namespace zimbrel::core
