/*
 * Builds the JSON form of a hub's status and works out two of its parts: the channel summary from
 * the service rows' tags, and the storage kind from the configured mounts. A profile can leave
 * here in two forms, both starting from `records::profile_json`. `masked_profile_json` runs the
 * recursive `mask` over that document, while `serialize_hub_status` writes it as it is, next to
 * the admin password. Code that shows a profile without meaning to reveal its secrets therefore
 * has to take the first form.
 */
#include "core/config/status_docs.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace zimbrel::core {

namespace {

constexpr std::string_view kMask = "********";

// Three words match anywhere in the name, so "db_password_file" counts as secret; the key names
// must match whole, which leaves "public_key" readable. Letter case counts.
bool is_secret_name(std::string_view key) {
  return key.find("password") != std::string_view::npos || key.find("secret") != std::string_view::npos ||
         key.find("token") != std::string_view::npos || key == "access_key" || key == "api_key" ||
         key == "auth_key" || key == "private_key";
}

// Numbers, booleans and null pass through untouched, and an empty string stays empty, so a reader
// can still tell an unset secret from a set one.
void mask_text(nlohmann::json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = kMask;
}

// Works in place and depth first. A scalar handed in directly returns unchanged, because the
// decision to mask needs the key that only the enclosing object knows.
void mask(nlohmann::json& value) {
  if (value.is_array()) {
    for (nlohmann::json& item : value) mask(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Under "secrets" the position decides, not the name: {"secrets": {"db": "x"}} becomes
    // {"secrets": {"db": "********"}}. This test has to come before the structured one, which
    // would descend and judge "db" by its name.
    if (it.key() == "secrets" && it.value().is_object()) {
      for (nlohmann::json& secret : it.value()) mask_text(secret);
    } else if (it.value().is_structured()) {
      mask(it.value());
    } else if (is_secret_name(it.key())) {
      mask_text(it.value());
    }
  }
}

// An absent text becomes an explicit null, so the member is still there for whoever reads the
// document.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// The set removes duplicates and sorts in one step, and rows without a tag don't count. Rows
// tagged "1.2", "1.2" and none give the single tag "1.2"; adding a row tagged "1.3" leaves `tag`
// empty and lists both.
ChannelSummary summarize_channel(const std::vector<ServiceStatusRow>& services) {
  std::set<std::string> tags;
  for (const ServiceStatusRow& row : services) {
    if (row.tag) tags.insert(*row.tag);
  }
  ChannelSummary out;
  out.tags.assign(tags.begin(), tags.end());
  if (out.tags.size() == 1) out.tag = out.tags.front();
  return out;
}

// One mount is enough, and a mount that is present but empty counts as no mount.
StorageKind storage_kind_of(const records::HubConfig& config) {
  const bool db = config.db.mount && !config.db.mount->empty();
  const bool storage = config.minio.mount && !config.minio.mount->empty();
  return db || storage ? StorageKind::DeploymentFolder : StorageKind::DockerVolumes;
}

nlohmann::json masked_profile_json(const records::Profile& profile) {
  nlohmann::json out = records::profile_json(profile);
  mask(out);
  return out;
}

nlohmann::json serialize_hub_status(const HubStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  // The document is only written when asked for, on standard output: the login and the profile
  // come out as the hub's own files hold them.
  out["admin_password"] = status.admin_password;
  out["admin_user"] = status.admin_user;
  // Starting from an explicit array makes an empty list print as [] and not as null; the same goes
  // for `tags` and `services` below.
  nlohmann::json hosts = nlohmann::json::array();
  for (const records::AdvertisedHost& host : status.advertised_hosts) {
    hosts.push_back({{"host", host.host}, {"kind", std::string(records::host_category_text(host.kind))}});
  }
  out["advertised_hosts"] = std::move(hosts);
  out["advertised_port"] = status.advertised_port;
  out["authorized"] = status.authorized;
  out["authorized_at"] = optional_text(status.authorized_at);
  nlohmann::json tags = nlohmann::json::array();
  for (const std::string& tag : status.channel.tags) tags.push_back(tag);
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this
  // gives {"tag": ..., "tags": [...]} and not nested arrays.
  out["channel"] = {{"tag", optional_text(status.channel.tag)}, {"tags", std::move(tags)}};
  out["gateway_url"] = status.gateway_url;
  out["identifier"] = optional_text(status.identifier);
  out["mesh_hostname"] = optional_text(status.mesh_hostname);
  out["profile"] = records::profile_json(status.profile);
  nlohmann::json services = nlohmann::json::array();
  for (const ServiceStatusRow& row : status.services) {
    services.push_back({{"health_url", optional_text(row.health_url)},
                        {"host", row.host},
                        {"id", row.id},
                        {"image", optional_text(row.image)},
                        {"name", row.name},
                        {"tag", optional_text(row.tag)},
                        {"url", row.url}});
  }
  out["services"] = std::move(services);
  out["storage"] = status.storage == StorageKind::DeploymentFolder ? "deployment-folder" : "docker-volumes";
  return out;
}

}  // namespace zimbrel::core
