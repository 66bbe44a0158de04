/*
 * Builds two YAML trees from the hub's configuration and returns them as nodes, without turning
 * them into text. The storage tree draws its bucket names from a service list that is first
 * widened beyond the caller's names, while the media tree depends on its own block alone.
 */
#include "core/generate/storage_media.hpp"

#include "core/config/hub.hpp"
#include "core/state/list_helpers.hpp"

namespace zimbrel::core {

std::optional<YamlNode> render_storage_init_document(const records::HubConfig& config,
                                                     std::span<const records::ServiceName> deployable) {
  // The widened list keeps the caller's names first, so a retained service outside `deployable`
  // still has its bucket listed.
  const std::vector<std::string> names =
      collect_hub_services_for_generator(config, working_service_list(config, deployable));
  // Stopping here means the storage user is not written without a bucket.
  if (names.empty()) return std::nullopt;

  YamlNode buckets = YamlNode::sequence();
  for (const std::string& name : names) buckets.items.push_back(yaml_mapping_from_entries({{"name", yaml_text(name)}}));
  YamlNode users = YamlNode::sequence();
  users.items.push_back(yaml_mapping_from_entries({
      {"access_key", yaml_text(config.minio.access_key)},
      {"name", yaml_text("Default User")},
      {"policies", yaml_text_list({"readwrite"})},
      {"secret_key", yaml_text(config.minio.secret_key)},
  }));
  return yaml_mapping_from_entries({{"buckets", std::move(buckets)}, {"users", std::move(users)}});
}

YamlNode render_media_server_config(const records::LivekitBlock& livekit) {
  YamlNode rtc = yaml_mapping_from_entries({
      {"tcp_port", YamlNode::integer(livekit.rtc_tcp_port)},
      {"udp_port", YamlNode::integer(livekit.rtc_udp_port)},
      {"use_external_ip", YamlNode::boolean(false)},
  });
  // An absent and an empty address both leave the key out; otherwise it follows the three fixed
  // keys.
  if (livekit.node_ip && !livekit.node_ip->empty()) put_entry(rtc, "node_ip", yaml_text(*livekit.node_ip));
  return yaml_mapping_from_entries({
      {"port", YamlNode::integer(7880)},
      {"rtc", std::move(rtc)},
      {"keys", yaml_mapping_from_entries({{livekit.api_key, yaml_text(livekit.api_secret)}})},
  });
}

}  // namespace zimbrel::core
