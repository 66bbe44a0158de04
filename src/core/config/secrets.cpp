/*
 * Makes the random texts and key pairs a hub needs, and encodes them as base64, hexadecimal, PEM
 * and JWK. Random bytes come from the RandomSource passed in, except for RSA keys, which the
 * crypto library makes by itself. Bytes become text through base64_encode, which encode_pem wraps
 * into lines, and ed25519_public_key_base64 goes the other way, from PEM back to the raw key.
 * Misuse and failures of the crypto library throw, while text that cannot be decoded gives an
 * empty optional.
 */
#include "core/config/secrets.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto_lib.hpp"

namespace zimbrel::core {

// random_choice picks by a single byte, so a list may hold at most 256 words. Changing the order
// or the number of words changes what a given run of random bytes yields.
const std::array<std::string_view, 66> kAdjectives = {
    "ancient", "autumn",   "billowing", "bold",      "brave",     "bright",   "calm",    "clever",
    "cool",    "crimson",  "curly",     "damp",      "dawn",      "delicate", "divine",  "dry",
    "empty",   "falling",  "floral",    "fragrant",  "frosty",    "gentle",   "green",   "happy",
    "hidden",  "holy",     "icy",       "jolly",     "late",      "lingering", "little", "lively",
    "long",    "lucky",    "misty",     "morning",   "muddy",     "nameless", "noisy",   "old",
    "patient", "polished", "proud",     "purple",    "quiet",     "rapid",    "restless", "rough",
    "shiny",   "shy",      "silent",    "small",     "snowy",     "solitary", "sparkling", "spring",
    "still",   "summer",   "twilight",  "wandering", "weathered", "wild",     "winter",  "wispy",
    "withered", "young",
};

const std::array<std::string_view, 67> kNouns = {
    "badger",   "bird",     "breeze",    "brook",   "bush",     "butterfly", "cherry",    "cloud",
    "darkness", "dawn",     "dew",       "dream",   "dust",     "feather",   "field",     "fire",
    "firefly",  "flower",   "fog",       "forest",  "frog",     "frost",     "glade",     "glitter",
    "grass",    "haze",     "hill",      "lake",    "leaf",     "lion",      "log",       "meadow",
    "moon",     "morning",  "mountain",  "night",   "otter",    "owl",       "paper",     "pine",
    "pond",     "rain",     "resonance", "river",   "sea",      "shadow",    "shape",     "silence",
    "sky",      "smoke",    "snow",      "snowflake", "sound",  "star",      "sun",       "sunset",
    "surf",     "thunder",  "tree",      "violet",  "voice",    "water",     "waterfall", "wave",
    "wildflower", "wind",   "wood",
};

namespace {

// Goes in front of the 32-byte seed: 16 + 32 makes the 48 bytes that ed25519_key_pair_from_seed
// encodes as the private key.
constexpr std::array<std::uint8_t, 16> kEd25519PrivatePrefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                                 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Goes in front of the 32-byte public key, 44 bytes in all. ed25519_public_key_base64 also
// compares with it to recognise such a key.
constexpr std::array<std::uint8_t, 12> kEd25519PublicPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// A character's position is its 6-bit value, so the order must not change. base64_value reads the
// same table backwards.
constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

[[noreturn]] void fault(const char* message) { throw std::logic_error(message); }

// The value, or a fault that says why libcrypto gave none (most often: it could not be loaded).
template <typename T>
T or_fault(std::expected<T, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// The largest multiple of `n` not above 256: bytes from it on are skipped to keep draws uniform.
unsigned acceptance_limit(std::size_t n) { return 256u - static_cast<unsigned>(256 % n); }

// Treats the byte as a code point from 0 to 255 and writes it as UTF-8, so bytes from 0x80 on take
// two: 0xe9 becomes 0xc3 0xa9. A random_string may thus hold more bytes than characters.
void append_code_point(std::string& out, std::uint8_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count, platform::RandomSource& random) {
  std::vector<std::uint8_t> bytes(count);
  random.fill(bytes);
  return bytes;
}

// '=' is not in the table and gives -1, so padding in the middle of a text is refused like any
// foreign character.
int base64_value(char c) {
  const auto at = kStandardChars.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string random_string(std::string_view alphabet, std::size_t length, platform::RandomSource& random) {
  // An empty alphabet would divide by zero in acceptance_limit, and one byte cannot reach beyond
  // 256 characters.
  if (alphabet.empty() || alphabet.size() > 256) fault("an alphabet holds 1 to 256 characters");
  std::string out;
  if (length == 0) return out;
  out.reserve(length);
  // With 62 characters, 256 % 62 is 8 and the limit is 248, exactly four rounds of the alphabet.
  // Taking bytes 248 to 255 too would make the first eight characters more likely.
  const unsigned limit = acceptance_limit(alphabet.size());
  std::size_t collected = 0;
  std::vector<std::uint8_t> buffer(length);
  // Skipped bytes leave the text short, so the buffer is filled again until enough have been
  // accepted. What is left of the last fill is discarded.
  while (collected < length) {
    random.fill(buffer);
    for (std::uint8_t byte : buffer) {
      if (byte >= limit) continue;
      append_code_point(out, static_cast<std::uint8_t>(alphabet[byte % alphabet.size()]));
      if (++collected == length) break;
    }
  }
  return out;
}

std::string random_choice(std::span<const std::string_view> words, platform::RandomSource& random) {
  if (words.empty() || words.size() > 256) fault("a word list holds 1 to 256 words");
  const unsigned limit = acceptance_limit(words.size());
  std::array<std::uint8_t, 8> draw{};
  for (;;) {
    // Eight bytes are drawn at a time and the first accepted one decides. For 66 words the limit
    // is 198, so a second round is rarely needed.
    random.fill(draw);
    for (std::uint8_t byte : draw) {
      if (byte < limit) return std::string(words[byte % words.size()]);
    }
  }
}

std::string random_adjective_noun(platform::RandomSource& random) {
  // The adjective is drawn in a statement of its own because C++ does not fix the order in which
  // the operands of `+` are evaluated. This way the same random bytes give the same pair of words.
  std::string adjective = random_choice(kAdjectives, random);
  return adjective + "-" + random_choice(kNouns, random);
}

// 32 bytes make 43 characters without padding; the padded form below has 44.
std::string random_urlsafe_key_32(platform::RandomSource& random) {
  return base64_encode(random_bytes(32, random), Base64Alphabet::UrlSafe, false);
}

std::string random_urlsafe_padded_key_32(platform::RandomSource& random) {
  return base64_encode(random_bytes(32, random), Base64Alphabet::UrlSafe, true);
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandardChars : kUrlSafeChars;
  std::string out;
  // The division rounds up to whole groups of three before multiplying: 32 bytes give 34 / 3 = 11
  // groups, or 44 characters. Without padding this is slightly more than needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two characters, whose last four bits are zero: "M" becomes "TQ==".
  // Two bytes left over fill three characters with two zero bits.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Takes only the standard alphabet with full padding. Empty text decodes to no bytes, which
// differs from the empty optional of a refusal. "TQ==" gives the byte of "M", but "TR==" is
// refused because its four spare bits are 0001.
std::optional<std::vector<std::uint8_t>> base64_decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third stays in the text and is refused by base64_value.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return std::nullopt;
    // Old bits shift out at the top, which is harmless: fewer than eight are still unread after
    // each step, and unsigned shifts simply drop the rest.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
    }
  }
  // Only a canonical encoding is accepted: the bits left over after the last byte are zero.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Throws when the crypto library gives no digest, so callers need not check the result.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  return or_fault(platform::crypto_sha256(bytes));
}

namespace {

// Each byte as two lower-case hexadecimal digits.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string out;
  out.reserve(2 * digest.size());
  append_hex(out, digest);
  return out;
}

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string body = base64_encode(der, Base64Alphabet::Standard, true);
  std::string out;
  // The fixed text takes 32 bytes and the last line break one more, so 40 leaves a little room.
  out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    // append stops at the end of `body`, so the last line may be shorter than 64 characters. An
    // empty `der` gives just the two marker lines.
    out.append(body, at, 64);
    out.push_back('\n');
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

namespace {

// The PEM texts of an RSA key: its private half as PKCS#8, its public half as
// SubjectPublicKeyInfo. Nothing when the library cannot encode it.
std::optional<std::string> encode_private_key_pem(const platform::RsaKey& key) {
  auto der = platform::crypto_rsa_private_pkcs8(key);
  if (!der) return std::nullopt;
  std::string pem = encode_pem("PRIVATE KEY", *der);
  // The DER bytes hold the private key, so they are overwritten once the PEM text exists. The
  // public half below needs no such step.
  platform::secure_wipe(*der);
  return pem;
}

std::optional<std::string> encode_public_key_pem(const platform::RsaKey& key) {
  auto der = platform::crypto_rsa_public_spki(key);
  if (!der) return std::nullopt;
  return encode_pem("PUBLIC KEY", *der);
}

}  // namespace

// A key that cannot be made stops with the fault "the OS random source can always produce an RSA
// key", one that cannot be encoded with "an RSA key always encodes".
records::KeyPair generate_rsa_key_pair() {
  // No RandomSource is involved, so unlike the Ed25519 pair this one cannot be repeated by
  // supplying fixed random bytes.
  auto key = platform::crypto_rsa_generate(2048);
  if (!key) {
    throw std::runtime_error(fmt::format("the OS random source can always produce an RSA key ({})", key.error()));
  }
  auto private_key = encode_private_key_pem(*key);
  auto public_key = encode_public_key_pem(*key);
  if (!private_key || !public_key) throw std::runtime_error("an RSA key always encodes");
  records::KeyPair pair;
  pair.key_type = "RS256";
  pair.public_key = std::move(*public_key);
  pair.private_key = std::move(*private_key);
  return pair;
}

// The same seed gives the same pair. The public key is computed first, so a failing library throws
// before the seed has been copied into `private_der`.
records::KeyPair ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32> seed) {
  const std::array<std::uint8_t, 32> public_key = or_fault(platform::crypto_ed25519_public_key(seed));

  std::array<std::uint8_t, 48> private_der{};
  std::copy(kEd25519PrivatePrefix.begin(), kEd25519PrivatePrefix.end(), private_der.begin());
  std::copy(seed.begin(), seed.end(), private_der.begin() + kEd25519PrivatePrefix.size());
  std::array<std::uint8_t, 44> public_der{};
  std::copy(kEd25519PublicPrefix.begin(), kEd25519PublicPrefix.end(), public_der.begin());
  std::copy(public_key.begin(), public_key.end(), public_der.begin() + kEd25519PublicPrefix.size());

  records::KeyPair pair;
  pair.key_type = "Ed25519";
  pair.public_key = encode_pem("PUBLIC KEY", public_der);
  pair.private_key = encode_pem("PRIVATE KEY", private_der);
  platform::secure_wipe(private_der);
  return pair;
}

records::KeyPair generate_ed25519_key_pair(platform::RandomSource& random) {
  std::array<std::uint8_t, 32> seed{};
  random.fill(seed);
  records::KeyPair pair = ed25519_key_pair_from_seed(seed);
  // The seed alone is enough to rebuild the private key, so it does not stay on the stack.
  platform::secure_wipe(seed);
  return pair;
}

// Joins the lines between the PEM markers, decodes them and returns the 32 raw key bytes as padded
// base64. A pair of another type, such as RSA, gives nothing.
std::optional<std::string> ed25519_public_key_base64(const records::KeyPair& pair) {
  std::string body;
  std::string_view rest = pair.public_key;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Handles lines that end in CR LF. A lone CR after the last line is removed by the trimming
    // below instead.
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    body += line;
  }
  std::string_view trimmed = body;
  while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.remove_suffix(1);

  const auto der = base64_decode_standard(trimmed);
  // The length is tested before the prefix because std::equal would otherwise read past the end of
  // a short result.
  if (!der || der->size() != 44 || !std::equal(kEd25519PublicPrefix.begin(), kEd25519PublicPrefix.end(), der->begin())) {
    return std::nullopt;
  }
  // Skips the 12 prefix bytes, leaving the 32 of the key, which make 44 characters.
  return base64_encode(std::span(*der).subspan(12), Base64Alphabet::Standard, true);
}

// Gives nothing for a pair that is not Ed25519. The key is decoded and encoded again because a JWK
// carries `x` in the URL-safe alphabet without padding.
std::optional<nlohmann::json> public_key_jwk(const records::KeyPair& pair, std::string_view service) {
  const auto standard = ed25519_public_key_base64(pair);
  if (!standard) return std::nullopt;
  const auto raw = base64_decode_standard(*standard);
  if (!raw) return std::nullopt;
  const std::string x = base64_encode(*raw, Base64Alphabet::UrlSafe, false);
  // A JWK thumbprint hashes exactly these members, in alphabetical order and without spaces, so
  // the text is written by hand. One changed character would give another `kid`. `x` needs no
  // escaping, since its alphabet has no quotes or backslashes.
  const std::string thumbprint = R"({"crv":"Ed25519","kty":"OKP","x":")" + x + R"("})";
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(thumbprint.data()), thumbprint.size()));

  nlohmann::json jwk = nlohmann::json::object();
  jwk["kty"] = "OKP";
  jwk["crv"] = "Ed25519";
  jwk["x"] = x;
  // The hash covers only the key, not `service`, so the same key under two services has the same
  // `kid`.
  jwk["kid"] = base64_encode(digest, Base64Alphabet::UrlSafe, false);
  jwk["use"] = "sig";
  jwk["alg"] = "Ed25519";
  jwk["service"] = std::string(service);
  return jwk;
}

}  // namespace zimbrel::core
