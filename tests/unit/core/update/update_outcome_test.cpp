/*
 * Checks when an update counts as fully healthy and how services that could not be asked are
 * reported. Both tests feed hand-made ServiceVerdict lists to the functions. A service that was
 * not asked does not make the outcome unhealthy, but it is still named in the closing line.
 */
#include "core/update/update_outcome.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

// The closing line repeats this reason in brackets, once for both services that share it.
constexpr const char* kNotAsked = "not asked: this hub publishes no port on this machine";

TEST(UpdateOutcome, FullyHealthyOnlyWhenEverythingMovedAndAnswered) {
  // Starts from an outcome that is healthy by itself, one updated service and nothing else, and
  // lets each row alter it. An unhealthy row therefore fails because of its own change.
  const auto outcome = [](auto change) {
    UpdateOutcome out;
    out.updated = {"pimsel"};
    change(out);
    return out;
  };
  const LayoutStep step{5, "the compose file names the exact build of every image", {}};
  const struct {
    const char* what;
    UpdateOutcome outcome;
    bool healthy;
  } table[] = {
      {"one updated, no health check", outcome([](UpdateOutcome&) {}), true},
      {"nothing updated", outcome([](UpdateOutcome& o) { o.updated.clear(); }), false},
      {"a service held back", outcome([](UpdateOutcome& o) { o.held_back = {{"wendle", "frozen"}}; }), false},
      {"a command left to run", outcome([&](UpdateOutcome& o) { o.unfinished = {step}; }), false},
      {"layout steps gone through", outcome([&](UpdateOutcome& o) { o.moved = {step}; }), true},
      {"health checked, none collected", outcome([](UpdateOutcome& o) { o.health.emplace(); }), true},
      {"every service answered", outcome([](UpdateOutcome& o) {
         o.health = std::vector<ServiceVerdict>{{"pimsel", "answers", true}, {"wendle", "answers", true}};
       }),
       true},
      {"one service did not answer", outcome([](UpdateOutcome& o) {
         o.health = std::vector<ServiceVerdict>{{"pimsel", "answers", true}, {"wendle", "no answer", false}};
       }),
       false},
      {"services not asked are not failed", outcome([](UpdateOutcome& o) {
         // The last member, left out for services that were asked, is false here: it marks pimsel
         // as not asked, so its false verdict is not counted as a failure.
         o.health = std::vector<ServiceVerdict>{{"db", "accepts connections", true},
                                                {"pimsel", kNotAsked, false, false}};
       }),
       true},
      {"a failure beside services not asked", outcome([](UpdateOutcome& o) {
         // The exemption covers only the service not asked: db was asked and failed, which is
         // enough to make the outcome unhealthy.
         o.health = std::vector<ServiceVerdict>{{"db", "not accepting connections", false},
                                                {"pimsel", kNotAsked, false, false}};
       }),
       false},
  };
  for (const auto& row : table) EXPECT_EQ(update_fully_healthy(row.outcome), row.healthy) << row.what;
}

TEST(UpdateOutcome, ServicesNotAskedAreNamedAsNotChecked) {
  // With every service asked there is nothing to add, so no line is given.
  EXPECT_EQ(update_unchecked_line({{"db", "accepts connections", true}, {"pimsel", "answers", true}}), std::nullopt);
  // Services not asked stay in the total: db answers, pimsel and wendle were not asked, which
  // gives 1 of 3.
  EXPECT_EQ(update_unchecked_line({{"db", "accepts connections", true},
                                   {"pimsel", kNotAsked, false, false},
                                   {"wendle", kNotAsked, false, false}}),
            "Updated, and 1 of 3 answer; not checked: pimsel, wendle (not asked: this hub publishes no port on this "
            "machine)");
}

}  // namespace
}  // namespace zimbrel::core
