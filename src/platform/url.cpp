/*
 * Reduces a web address to its scheme, host and port, so that addresses can be compared by server.
 * web_origin first refuses what the raw text already rules out, then has libcurl's URL parser
 * split off the host and port, and answers nullopt at the first step that fails. It lowers the
 * scheme and host, which both the comparison of origins and the exact matches in is_loopback rely
 * on.
 */
#include "platform/url.hpp"

#include "platform/http_curl.hpp"

#include <charconv>
#include <memory>

namespace zimbrel::platform {

namespace {

// Holds a string that url_get allocates and gives it back through curl on every return path, also
// when it was never filled in, since curl_free accepts null.
struct Part {
  const CurlLibrary& curl;
  char* text = nullptr;
  ~Part() { curl.free(text); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes outside ASCII stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ipv4_loopback(std::string_view host) {
  // Four decimal parts, the first 127.
  int parts = 0;
  unsigned first = 0;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view piece = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first character that is not a digit, so the test of `end` is what
    // refuses a piece like "1a".
    if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // A dot with nothing after it, as in "127.0.0.1.", would otherwise end the loop with four good
    // parts.
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::string WebOrigin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

bool WebOrigin::is_loopback() const {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "[::1]") return true;
  return ipv4_loopback(host);
}

std::optional<WebOrigin> web_origin(std::string_view address) {
  // Unsigned, since bytes from 0x80 up could be negative as plain char and be taken for control
  // characters. A zero byte is refused here too; it would cut short the C string given to curl
  // below.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t separator = address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(address.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // The host follows "://" at once; curl would read "https:///x" as the host "x".
  const std::string_view rest = address.substr(separator + 3);
  if (rest.empty() || rest.front() == '/') return std::nullopt;

  const auto library = curl_library();
  if (!library) return std::nullopt;
  const CurlLibrary& curl = **library;
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> url(curl.url(), curl.url_cleanup);
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Part host{curl};
  Part port{curl};
  if (curl.url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || host.text == nullptr ||
      host.text[0] == '\0')
    return std::nullopt;
  // The flag makes curl supply the scheme's port when the address names none, so an https address
  // without a port equals the same one with 443.
  if (curl.url_get(url.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK || port.text == nullptr)
    return std::nullopt;
  WebOrigin origin;
  origin.scheme = scheme;
  origin.host = lower(host.text);
  const std::string_view digits(port.text);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The range is tested before the cast, which would turn 65536 into 0.
  if (error != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  origin.port = static_cast<std::uint16_t>(value);
  return origin;
}

}  // namespace zimbrel::platform
