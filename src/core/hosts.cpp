/*
 * Turns address text into bytes and tests those against fixed prefixes, so different spellings of
 * one address get the same answer. IPv4 parsing is tried first, then IPv6, and text that neither
 * accepts ends as `Other`.
 */
#include "core/hosts.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace zimbrel::core {

namespace {

AddressRange classify_ipv4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return AddressRange::Unspecified;
  if (a[0] == 127) return AddressRange::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressRange::LinkLocal;
  if (a[0] == 10) return AddressRange::Private;
  // The mask keeps the top four bits, which covers second bytes 16 to 31: 31 & 0xf0 is 16, but 32
  // & 0xf0 is 32.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return AddressRange::Private;
  if (a[0] == 192 && a[1] == 168) return AddressRange::Private;
  // Keeps the top two bits, so 64 to 127 match and 128 does not.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return AddressRange::Shared;
  return AddressRange::Other;
}

AddressRange classify_ipv6(const std::array<std::uint8_t, 16>& a) {
  bool all_zero_but_last = true;
  // `i + 1` stops the loop before the last byte, which alone separates :: from ::1.
  for (std::size_t i = 0; i + 1 < a.size(); ++i) all_zero_but_last = all_zero_but_last && a[i] == 0;
  if (all_zero_but_last && a[15] == 0) return AddressRange::Unspecified;
  if (all_zero_but_last && a[15] == 1) return AddressRange::Loopback;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressRange::LinkLocal;
  // Clearing the lowest bit lets both 0xfc and 0xfd match.
  if ((a[0] & 0xfe) == 0xfc) return AddressRange::Private;
  return AddressRange::Other;
}

}  // namespace

AddressRange classify_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return AddressRange::Other;
  const std::string owned(text);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return classify_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return classify_ipv6(v6);
  return AddressRange::Other;
}

}  // namespace zimbrel::core
