/*
 * Fills a core::CreationContext with fixed answers, so that creating a hub asks no engine whether
 * it is ready and no image what it is. Authorization is still the default authorizer, pointed at
 * the given coordination server, and the environment is held by address.
 */
#include "e2e/stand_in_creation.hpp"

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zimbrel::e2e {

records::Description stand_in_description(const std::string& host) {
  records::Description description;
  description.contract = 2;
  description.name = host;
  description.identifier = "org.molvane." + host;
  description.serve = {"serve"};
  return description;
}

core::CreationContext stand_in_creation_context(const testing::CoordServer& coord,
                                                const platform::Environment& environment) {
  core::CreationContext context;
  context.probe_engine = [] {
    core::EngineReport report;
    report.cli = report.compose = report.daemon = true;
    return report;
  };
  context.describe = [](std::span<const std::pair<std::string, std::string>> pairs,
                        const std::map<std::string, records::Description>&) {
    // One description per pair, in the order given, so results line up with the input by index;
    // the image is ignored.
    std::vector<std::optional<records::Description>> out;
    for (const auto& [host, image] : pairs) out.push_back(stand_in_description(host));
    return out;
  };
  context.authorize = core::default_hub_authorizer(coord.options());
  context.environment = &environment;
  return context;
}

}  // namespace zimbrel::e2e
