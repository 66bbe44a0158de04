#pragma once

#include <string_view>

namespace zimbrel::core {

// The range an IP address falls in. `Shared` is 100.64.0.0/10, the carrier-grade range that
// mesh networks hand out. A text that is not an address is `Other`.
enum class AddressRange { Unspecified, Loopback, LinkLocal, Private, Shared, Other };

// Classifies a textual IPv4 (dotted quad) or IPv6 address. Never fails.
AddressRange classify_ip_address(std::string_view text);

}  // namespace zimbrel::core
