/*
 * Checks that describing the images of several services can be prepared first and run later, or
 * started at once. A fake engine scripted to answer for a single image shows which image was run
 * and when. Both ways take a list of service names and give one result per name in that order,
 * with no engine call for a service that has no image.
 */
#include <gtest/gtest.h>

#include "core/contracts/describe.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// Only pimsel has an image; cobbard is enabled without one, to cover the service that has nothing
// to describe.
records::HubConfig two_services() {
  records::HubConfig config;
  records::ServiceBlock pimsel;
  pimsel.host = "pimsel";
  pimsel.image = "yormund/pimsel:1";
  pimsel.enabled = true;
  records::ServiceBlock cobbard;
  cobbard.host = "cobbard";
  cobbard.enabled = true;
  config.services.emplace(records::intern_service_name("pimsel"), pimsel);
  config.services.emplace(records::intern_service_name("cobbard"), cobbard);
  return config;
}

TEST(ImageDescriptionTasks, EachServiceDescribesACopyOfItsImage) {
  FakeEngine fake;
  // The image is the script's fifth argument, after run, --rm, --name and the run's name. Another
  // image makes it exit with 1, so a description proves the right one was used.
  fake.script("run",
              "[ \"$5\" = yormund/pimsel:1 ] || exit 1\n"
              "printf '%s' '{\"contract\":2,\"name\":\"pimsel\",\"identifier\":\"i\"}'\n");
  DescribeContext context;
  context.engine = EngineChoice{FakeEngine::program(), EngineKind::docker};

  records::HubConfig config = two_services();
  // The reverse of the order in which two_services adds them, so the results are seen to follow
  // this list.
  const std::vector<records::ServiceName> names = {records::intern_service_name("cobbard"),
                                          records::intern_service_name("pimsel")};
  auto tasks = image_description_tasks(names, config, context);
  ASSERT_EQ(tasks.size(), 2u);
  // Making the tasks must not touch the engine; a run starts only when a task is called.
  EXPECT_TRUE(fake.calls().empty());
  // The task holds the image it was made with.
  config.services.at("pimsel").image = "yormund/pimsel:2";
  EXPECT_EQ(tasks[0](), std::nullopt);
  EXPECT_TRUE(fake.calls().empty());  // no image, no run
  const auto described = tasks[1]();
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->name, "pimsel");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].args.back(), "yormund/pimsel:1");

  // The temporary configuration is gone once this statement ends, before the results are
  // collected, so the started work cannot depend on it.
  auto started = start_image_descriptions(names, two_services(), context);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].get(), std::nullopt);
  const auto second = started[1].get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "pimsel");
}

}  // namespace
}  // namespace zimbrel::core
