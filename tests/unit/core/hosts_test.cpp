/*
 * Runs one parameterized check of classify_ip_address over a table that pairs a text with the
 * range it must map to. INSTANTIATE_TEST_SUITE_P hands the rows to the TEST_P body, so covering
 * another address takes just another row. Text that does not parse as an address must answer
 * Other, the same as a public address, rather than fail.
 */
#include "core/hosts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core {
namespace {

struct RangeCase {
  // A std::string rather than a C string, so that a row can carry an embedded NUL.
  std::string text;
  AddressRange range;
};

class ClassifyIpAddress : public testing::TestWithParam<RangeCase> {};

TEST_P(ClassifyIpAddress, AnswersTheRange) {
  EXPECT_EQ(classify_ip_address(GetParam().text), GetParam().range) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyIpAddress,
    testing::Values(
        RangeCase{"0.0.0.0", AddressRange::Unspecified}, RangeCase{"::", AddressRange::Unspecified},
        RangeCase{"127.0.0.1", AddressRange::Loopback}, RangeCase{"127.255.3.4", AddressRange::Loopback},
        RangeCase{"::1", AddressRange::Loopback},
        RangeCase{"169.254.10.1", AddressRange::LinkLocal}, RangeCase{"169.255.0.1", AddressRange::Other},
        RangeCase{"fe80::1", AddressRange::LinkLocal}, RangeCase{"febf::1", AddressRange::LinkLocal},
        RangeCase{"fec0::1", AddressRange::Other},
        RangeCase{"10.0.0.5", AddressRange::Private}, RangeCase{"172.16.0.1", AddressRange::Private},
        RangeCase{"172.31.255.255", AddressRange::Private}, RangeCase{"172.32.0.1", AddressRange::Other},
        RangeCase{"172.15.0.1", AddressRange::Other}, RangeCase{"192.168.1.20", AddressRange::Private},
        RangeCase{"192.169.0.1", AddressRange::Other},
        RangeCase{"fd7a:115c:a1e0::1", AddressRange::Private}, RangeCase{"fc00::1", AddressRange::Private},
        RangeCase{"fe00::1", AddressRange::Other},
        RangeCase{"100.64.0.1", AddressRange::Shared}, RangeCase{"100.127.255.255", AddressRange::Shared},
        RangeCase{"100.101.102.103", AddressRange::Shared}, RangeCase{"100.128.0.1", AddressRange::Other},
        RangeCase{"100.63.255.255", AddressRange::Other},
        RangeCase{"8.8.8.8", AddressRange::Other}, RangeCase{"2001:db8::1", AddressRange::Other},
        // Not addresses at all.
        RangeCase{"", AddressRange::Other}, RangeCase{"localhost", AddressRange::Other},
        RangeCase{"10.0.0", AddressRange::Other}, RangeCase{"10.0.0.256", AddressRange::Other},
        RangeCase{" 10.0.0.1", AddressRange::Other}, RangeCase{std::string("10.0.0.1\0x", 10), AddressRange::Other}));

}  // namespace
}  // namespace zimbrel::core
