#include "core/generate/storage_media.hpp"

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using records::HubConfig;
using testing::find_path;
using testing::load_hub;

std::vector<std::string> bucket_names(const HubConfig& config) {
  std::vector<std::string> names;
  const auto document = render_storage_init_document(config, enabled_service_names(config));
  if (!document) return names;
  for (const records::YamlNode& bucket : find_path(*document, {"buckets"})->items) {
    names.push_back(find_path(bucket, {"name"})->text);
  }
  return names;
}

TEST(StorageInit, GoldenDocument) {
  const HubConfig config = load_hub("hub_full.yaml");
  const auto document = render_storage_init_document(config, enabled_service_names(config));
  ASSERT_TRUE(document.has_value());
  testing::expect_golden("full.storage_init.yaml", render_document_yaml(*document));
}

TEST(StorageInit, BucketListFollowsTheKeptServices) {
  // The minimal hub keeps no bucket and has no identity server: no document.
  EXPECT_EQ(render_storage_init_document(load_hub("hub_minimal.yaml"), {}), std::nullopt);

  HubConfig config = load_hub("hub_full.yaml");
  // The retained service's bucket is kept though the service is not deployed; the media bucket is last.
  EXPECT_EQ(bucket_names(config),
            (std::vector<std::string>{"tarrow-uploads", "tarrow-archive", "wendle-files", "ostel-media"}));

  // Two services naming one bucket list it twice.
  hub_service_by_name_mut(config, "cobbard").buckets.push_back({"files", {"local", "wendle-files"}});
  EXPECT_EQ(bucket_names(config), (std::vector<std::string>{"tarrow-uploads", "tarrow-archive", "wendle-files",
                                                            "wendle-files", "ostel-media"}));

  // Identity server on, no service with buckets: only the media bucket.
  for (auto& [name, block] : config.services) block.buckets.clear();
  EXPECT_EQ(bucket_names(config), std::vector<std::string>{"ostel-media"});
  config.ostel->enabled = false;
  EXPECT_EQ(bucket_names(config), std::vector<std::string>{});
}

TEST(MediaServer, ConfigurationWithAndWithoutNodeAddress) {
  const HubConfig config = load_hub("hub_full.yaml");
  records::LivekitBlock livekit = *config.livekit;
  testing::expect_golden("full.livekit.yaml", render_document_yaml(render_media_server_config(livekit)));
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    livekit.node_ip = none;
    EXPECT_EQ(render_document_yaml(render_media_server_config(livekit)),
              "port: 7880\n"
              "rtc:\n"
              "  tcp_port: 2757\n"
              "  udp_port: 2758\n"
              "  use_external_ip: false\n"
              "keys:\n"
              "  lkkey: lksecret\n");
  }
}

}  // namespace
}  // namespace zimbrel::core
