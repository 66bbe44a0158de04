/*
 * Checks the wording of a hub's reachability report: the lines printed for the addresses that were
 * tried, and the sentence used when there was none to try. The rows and configs are built by hand
 * and no address is contacted, so the tests pin formatting and the order of the decisions only.
 */
#include "cli/check_cmd.hpp"

#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

using core::HostCheckRow;
using core::ServiceHealthRow;

// Standard error is not a terminal under the test runner, so nothing is painted.
TEST(CheckReport, AReachableAddressListsItsServicesAnotherSaysWhy) {
  // A service shows its problem text if it has one and its status otherwise, so `odd`, with
  // neither, ends in a bare space. An unreachable address puts its reason in the heading and falls
  // back to a general one when none is given.
  const std::vector<HostCheckRow> rows = {
      {"hub.lan", 2754, "advertised", true, std::nullopt,
       {{"pimsel", "u", 200, true, std::nullopt},
        {"wendle", "u", 404, false, "404 \u2014 the gateway does not route this path"},
        {"tarrow", "u", std::nullopt, false, "no answer in time"},
        {"odd", "u", std::nullopt, true, std::nullopt}}},
      {"fe80::1", 80, "advertised", false, "does not resolve from this machine", {}},
      {"hub.tail.net", 80, "mesh", false, std::nullopt, {}},
  };
  EXPECT_EQ(host_check_lines(rows), (std::vector<std::string>{
                                        "  hub.lan:2754 (advertised)",
                                        "  \u2713 pimsel 200",
                                        "  \u2717 wendle 404 \u2014 the gateway does not route this path",
                                        "  \u2717 tarrow no answer in time",
                                        "  \u2713 odd ",
                                        "  fe80::1:80 (advertised) \u2014 does not resolve from this machine",
                                        "  hub.tail.net:80 (mesh) \u2014 not reachable from this machine",
                                    }));
  EXPECT_TRUE(host_check_lines({}).empty());
}

// The first argument says whether the hub has been authorized, and false decides the answer
// whatever the mesh settings are.
TEST(CheckReport, WhyNoAddressWasChecked) {
  records::HubConfig config;
  EXPECT_EQ(no_address_text(false, config), "This hub advertises no address yet \u2014 authorize it first.");
  EXPECT_EQ(no_address_text(true, config), "This hub advertises no address this machine could name.");
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.mesh_only = true;
  config.mesh = mesh;
  EXPECT_EQ(no_address_text(true, config),
            "This hub is reached over the mesh alone, and the sidecar is not running to say its name \u2014 start "
            "the hub, then check again.");
  EXPECT_EQ(no_address_text(false, config), "This hub advertises no address yet \u2014 authorize it first.")
      << "a hub never authorized is told so first";
  // mesh_only stays true here, yet the general text returns: the flag counts only while the mesh
  // is enabled.
  config.mesh->enabled = false;
  EXPECT_EQ(no_address_text(true, config), "This hub advertises no address this machine could name.");
}

}  // namespace
}  // namespace zimbrel::cli
