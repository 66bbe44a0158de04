/*
 * Checks how a change in a hub's `configs` folder becomes a list of containers to restart.
 * `list_config_files` takes a snapshot of names and contents, `merged_sorted_service_names`
 * compares two snapshots, and `hosts_to_restart_for_files` maps the changed names to hosts using
 * the profile and the lock. The remaining tests cover the order of the container lists and the
 * choice between the profile's database image and a pinned one. The tests that read files or a
 * lock use a scratch folder of their own.
 */
#include "core/bringup/config_snapshots.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/lock_file.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::ScratchFolder;
using Names = std::vector<std::string>;

// Creates the parent folder first, because an output stream does not make one. Binary mode keeps
// the bytes as given, so contents compare exactly.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A hub running pimsel and the task service (with its periodic runner), wendle switched off.
records::HubConfig sample_hub() {
  records::HubConfig config = build_hub_config(default_hub_options());
  // Switches everything off first, so the expected lists rest on the two services enabled below
  // and not on the builder's defaults.
  for (const auto& name : service_entries(config)) hub_service_by_name_mut(config, name).enabled = false;
  for (const char* name : {"pimsel", "tarrow"}) {
    auto& block = hub_service_by_name_mut(config, name);
    block.enabled = true;
    block.image = std::string("yormund/") + name + ":1";
  }
  // wendle gets an image but stays disabled, so its absence from the lists comes from the switch
  // and not from a lack of an image.
  hub_service_by_name_mut(config, "wendle").image = "yormund/wendle:1";
  return config;
}

TEST(ConfigSnapshots, ChangedNamesAreThoseAddedRemovedOrRewrittenWithOtherContent) {
  ScratchFolder hub;
  put(hub.path / "configs/Caddyfile", "gateway\n");
  put(hub.path / "configs/pimsel.yaml", "a: 1\n");
  put(hub.path / "configs/wendle.yaml", "b: 1\n");
  // Entries are keyed by the bare file name, extension included, and hold the whole content.
  const ConfigSnapshot before = list_config_files(hub.path);
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(before.at("pimsel.yaml"), "a: 1\n");

  // Every file written again with the same content: nothing changed.
  put(hub.path / "configs/Caddyfile", "gateway\n");
  put(hub.path / "configs/pimsel.yaml", "a: 1\n");
  // The comparison goes by content, so rewriting a file with the same bytes is no change.
  // Otherwise regenerating the configuration would restart services for nothing.
  EXPECT_TRUE(merged_sorted_service_names(before, list_config_files(hub.path)).empty());

  // One change of each kind: pimsel.yaml rewritten, wendle.yaml removed, cobbard.yaml added.
  // Caddyfile is the same in both snapshots and is left out; the result is sorted by name whatever
  // the kind of change.
  put(hub.path / "configs/pimsel.yaml", "a: 2\n");
  std::filesystem::remove(hub.path / "configs/wendle.yaml");
  put(hub.path / "configs/cobbard.yaml", "c: 1\n");
  EXPECT_EQ(merged_sorted_service_names(before, list_config_files(hub.path)),
            (Names{"cobbard.yaml", "pimsel.yaml", "wendle.yaml"}));
}

TEST(ConfigSnapshots, AMissingConfigsFolderIsAnEmptySnapshot) {
  ScratchFolder hub;
  // A hub whose folder is not there yet gives an empty snapshot and no error, so a later snapshot
  // compared with it counts its files as added.
  EXPECT_TRUE(list_config_files(hub.path).empty());
}

TEST(ConfigSnapshots, RestartListFollowsTheFilesThatChanged) {
  ScratchFolder hub;
  const records::HubConfig config = sample_hub();
  const std::string& gateway = config.gateway.host;
  const std::string& tarrow = hub_service_by_name(config, "tarrow").host;
  // `files` are changed file names, `left_out` are hosts the caller excludes, and `hosts` is the
  // expected result in exact order.
  struct Case {
    const char* what;
    Names files;
    Names left_out;
    Names hosts;
  };
  // A file is matched to a service by its name without `.yaml`, and Caddyfile to the gateway. So
  // `tarrow.yaml` gives two hosts, the service and its `-ricker` runner, while `.yaml` has an
  // empty stem and gives none.
  const std::vector<Case> cases = {
      {"the gateway's file", {"Caddyfile"}, {}, {gateway}},
      {"a running service's file", {"pimsel.yaml"}, {}, {"pimsel"}},
      {"the task service brings its runner", {"tarrow.yaml"}, {}, {tarrow, tarrow + "-ricker"}},
      {"a service being added is left out", {"pimsel.yaml"}, {"pimsel"}, {}},
      {"a switched-off service", {"wendle.yaml"}, {}, {}},
      {"names no service owns", {"ostel.yaml", "notes.txt", ".yaml"}, {}, {}},
      {"repeats collapse", {"Caddyfile", "pimsel.yaml", "Caddyfile"}, {}, {gateway, "pimsel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hosts_to_restart_for_files(hub.path, config, c.files, c.left_out), c.hosts);
  }
}

TEST(ConfigSnapshots, AHostDueForItsCatalogueWithStateOneIsNotRestarted) {
  ScratchFolder hub;
  const records::HubConfig config = sample_hub();
  Lock lock;
  // Both files below changed, but pimsel's entry is true, so it is held back; tarrow's is false,
  // so it restarts together with its runner. An entry in `recatalogue` is thus not enough to hold
  // a host back: its value decides.
  lock.recatalogue = {{"pimsel", true}, {"tarrow", false}};
  ASSERT_TRUE(write_lock(hub.path, lock));
  const Names files{"pimsel.yaml", "tarrow.yaml"};
  const auto& tarrow = hub_service_by_name(config, "tarrow").host;
  EXPECT_EQ(hosts_to_restart_for_files(hub.path, config, files, {}), (Names{tarrow, tarrow + "-ricker"}));
}

TEST(ConfigSnapshots, EveryServiceContainerStartsWithTheGateway) {
  const records::HubConfig config = sample_hub();
  const auto& tarrow = hub_service_by_name(config, "tarrow").host;
  // The gateway leads, then the enabled services with the runner right behind its service.
  // `enabled_service_list` gives the same order without the gateway; wendle is in neither.
  EXPECT_EQ(hub_service_container_hosts(config), (Names{config.gateway.host, "pimsel", tarrow, tarrow + "-ricker"}));
  EXPECT_EQ(enabled_service_list(config), (Names{"pimsel", tarrow, tarrow + "-ricker"}));
}

TEST(ConfigSnapshots, DatabaseImageIsThePinnedReferenceWhenTheLockPinsOne) {
  ScratchFolder hub;
  records::HubConfig config = sample_hub();
  config.db.image = "postgres:16";
  EXPECT_EQ(database_image(hub.path, config), "postgres:16");
  Lock lock;
  // A pin holds the image it was taken for and its digest. While that image equals the profile's,
  // the two are joined with `@`, which fixes the exact image to run.
  lock.pins["db"] = Pin{"postgres:16", "sha256:abc"};
  ASSERT_TRUE(write_lock(hub.path, lock));
  EXPECT_EQ(database_image(hub.path, config), "postgres:16@sha256:abc");

  // The profile moved to another image since: the pin is of the earlier one, and the new image runs.
  config.db.image = "postgres:17";
  EXPECT_EQ(database_image(hub.path, config), "postgres:17");
}

}  // namespace
}  // namespace zimbrel::core
