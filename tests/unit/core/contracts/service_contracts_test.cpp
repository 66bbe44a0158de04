/*
 * Checks how the contracts of a hub's services are asked for, remembered in the lock file and
 * reported. The fixture builds a config in memory, and its describer stands in for running images:
 * it answers from the lists a test fills and keeps each batch it was given. The calls of a test
 * share one scratch folder, so what one call records decides which images the next one asks, and
 * comparing batches before and after shows it. The last test looks only at which hosts can have
 * jobs, and in what order.
 */
#include "core/contracts/service_contracts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/lock_file.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using records::Description;
using testing::ScratchFolder;
using Images = std::vector<std::string>;

// Answers a description named after the image for every image but those that answer nothing
// (`silent`) or cannot be asked (`failing`), and remembers each batch it was asked.
struct Describer {
  std::vector<Images> batches;
  std::vector<std::string> silent;
  std::vector<std::string> failing;
  std::vector<DescribeAnswer> operator()(std::span<const std::string> images) {
    batches.emplace_back(images.begin(), images.end());
    std::vector<DescribeAnswer> out;
    // One answer goes out for each image, in the order asked.
    for (const auto& image : images) {
      // This check comes first, so an image in both lists fails.
      if (std::find(failing.begin(), failing.end(), image) != failing.end()) {
        out.emplace_back(std::unexpected(DescribeFailure{image, "docker could not run `" + image + "`: gone"}));
      } else if (std::find(silent.begin(), silent.end(), image) != silent.end()) {
        // A success without a description, which is not the same as the error above: this one gets
        // recorded.
        out.emplace_back(std::nullopt);
      } else {
        Description d;
        // The image as name lets a test tell from a contract which exact image text was asked, pin
        // included.
        d.name = image;
        out.emplace_back(d);
      }
    }
    return out;
  }
};

class ServiceContracts : public ::testing::Test {
 protected:
  ServiceContracts() {
    auto options = default_hub_options();
    options.services = std::vector<std::string>{"tarrow", "pimsel", "wendle"};
    options.coord_server = "local";
    config = build_hub_config(options);
  }
  const std::string& host_of(std::string_view service) const { return hub_service_by_name(config, service).host; }
  // The service must have an image, since the optional is read unchecked; do not call this after
  // resetting it.
  const std::string& image_of(std::string_view service) const { return *hub_service_by_name(config, service).image; }
  DescribeImages describer() {
    // Calls the fixture's own `describe`. Handing over the object by value would record the
    // batches in a copy that the tests never see.
    return [this](std::span<const std::string> images) { return describe(images); };
  }

  ScratchFolder hub;
  HubConfig config;
  Describer describe;
};

TEST_F(ServiceContracts, OneHostIdentityServerAndUnknownHosts) {
  ASSERT_NE(ostel_block_if_enabled(config), nullptr);
  const std::string ostel_host = config.ostel->host;
  const std::string ostel_image = config.ostel->image;

  auto pimsel = service_contract(hub.path, config, host_of("pimsel"), describer());
  ASSERT_TRUE(pimsel.has_value() && pimsel->has_value());
  EXPECT_EQ((*pimsel)->name, image_of("pimsel"));

  // Taken after the pimsel call, so the difference below counts the two identity server calls
  // alone.
  const auto before = describe.batches.size();
  for (int i = 0; i < 2; ++i) {
    auto ostel = service_contract(hub.path, config, ostel_host, describer());
    ASSERT_TRUE(ostel.has_value() && ostel->has_value());
    EXPECT_EQ((*ostel)->name, ostel_image);
  }
  ASSERT_EQ(describe.batches.size(), before + 2) << "the identity server is described on every call";
  EXPECT_EQ(describe.batches.back(), (Images{ostel_image}));
  EXPECT_FALSE(read_lock(hub.path).described.contains(ostel_host));

  // A pin changes the text that is asked: the image becomes `image@sha256:0s`, as the contract's
  // name shows.
  auto lock = read_lock(hub.path);
  lock.pins[ostel_host] = records::Pin{ostel_image, "sha256:0s"};
  ASSERT_TRUE(write_lock(hub.path, lock).has_value());
  EXPECT_EQ((*service_contract(hub.path, config, ostel_host, describer()))->name, ostel_image + "@sha256:0s");

  // The describer compares whole texts, so the list needs the pinned form; the bare image name
  // would not match any more.
  describe.failing = {ostel_image + "@sha256:0s"};
  const auto unasked = service_contract(hub.path, config, ostel_host, describer());
  ASSERT_FALSE(unasked.has_value());
  EXPECT_EQ(unasked.error().host, ostel_host);
  describe.failing.clear();

  const auto known = describe.batches.size();
  // An unknown host is a success with no contract. The comparison with nullopt would not hold for
  // an error.
  EXPECT_EQ(service_contract(hub.path, config, "nobody", describer()), std::nullopt);
  EXPECT_EQ(describe.batches.size(), known) << "an unknown host runs nothing";
  // Turned off, the identity server is treated like a host that is not there.
  config.ostel->enabled = false;
  EXPECT_EQ(service_contract(hub.path, config, ostel_host, describer()), std::nullopt);
}

// Only what an image answered is remembered: one that could not be asked is asked again next time,
// one that answered without a description is not, and the answers of the others are kept.
TEST_F(ServiceContracts, OnlyAnswersAreRecordedAndAFailureIsAskedAgain) {
  // One batch now mixes all three outcomes: pimsel fails, wendle answers without a description and
  // tarrow gives a contract.
  describe.failing = {image_of("pimsel")};
  describe.silent = {image_of("wendle")};
  const auto first = collect_service_contracts(hub.path, config, describer());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().host, host_of("pimsel"));
  EXPECT_EQ(first.error().message(),
            "`" + host_of("pimsel") + "` could not be set up: docker could not run `" + image_of("pimsel") +
                "`: gone. Nothing was recorded for it, so the next run asks again.");
  const auto described = read_lock(hub.path).described;
  EXPECT_FALSE(described.contains(host_of("pimsel")));
  ASSERT_TRUE(described.contains(host_of("wendle")));
  // The entry exists with an empty description, which is what tells "answered nothing" from "never
  // asked".
  EXPECT_EQ(described.at(host_of("wendle")).description, std::nullopt);
  ASSERT_TRUE(described.contains(host_of("tarrow")));
  EXPECT_EQ(described.at(host_of("tarrow")).image, image_of("tarrow"));

  describe.failing.clear();
  const auto second = collect_service_contracts(hub.path, config, describer());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(describe.batches.back(), (Images{image_of("pimsel")})) << "only the failed image is asked again";
  EXPECT_TRUE(second->contains(host_of("pimsel")));
  EXPECT_TRUE(second->contains(host_of("tarrow")));
  // The result holds only hosts with a contract, so wendle is missing here although the lock has
  // an entry for it.
  EXPECT_FALSE(second->contains(host_of("wendle")));

  // With nothing left to ask, the describer is not called at all, not even with an empty batch.
  const auto asked = describe.batches.size();
  ASSERT_TRUE(collect_service_contracts(hub.path, config, describer()).has_value());
  EXPECT_EQ(describe.batches.size(), asked) << "every image is recorded now";
}

TEST_F(ServiceContracts, JobListCoversDeployableServicesThenTheIdentityServer) {
  const auto all = job_list_services(config);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), config.ostel->host);
  for (const auto& service : {"tarrow", "pimsel", "wendle"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), host_of(service)), all.end()) << service;
  }
  // The one extra entry is the identity server, so nothing is listed twice and nothing unexpected
  // is added.
  EXPECT_EQ(all.size(), enabled_service_names(config).size() + 1);

  // Three entries go, each for its own reason: pimsel has no image, wendle is disabled and the
  // identity server is turned off. That accounts for the size being three less.
  hub_service_by_name_mut(config, "pimsel").image.reset();
  disable_hub_service(config, "wendle");
  config.ostel->enabled = false;
  const auto fewer = job_list_services(config);
  EXPECT_EQ(std::find(fewer.begin(), fewer.end(), host_of("pimsel")), fewer.end());
  EXPECT_EQ(std::find(fewer.begin(), fewer.end(), host_of("wendle")), fewer.end());
  EXPECT_EQ(std::find(fewer.begin(), fewer.end(), config.ostel->host), fewer.end());
  EXPECT_EQ(fewer.size(), all.size() - 3);
}

}  // namespace
}  // namespace zimbrel::core
