#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/random.hpp"
#include "records/hub_config.hpp"

// Passwords, keys, identifiers and key pairs. Every random byte comes from a `RandomSource`,
// the operating system's generator unless a caller (a test) passes another. Key pairs and digests
// come from libcrypto, loaded on first use; when it cannot be loaded they throw std::runtime_error
// with the loader's reason.
namespace zimbrel::core {

inline constexpr std::string_view ALPHABET_LOWER_DIGITS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view ALPHABET_WITH_SYMBOLS =
    "abcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*(-_=+)";

// The words of `random_adjective_noun`.
extern const std::array<std::string_view, 66> kAdjectives;
extern const std::array<std::string_view, 67> kNouns;

// `length` characters drawn uniformly from `alphabet` (at most 256 single-byte characters; a byte
// above 127 is written as its two-byte UTF-8 form). Bytes past the largest multiple of the alphabet's
// size are skipped, so no character is favoured.
std::string random_string(std::string_view alphabet, std::size_t length,
                          platform::RandomSource& random = platform::system_random());

// One word of a non-empty list of at most 256 words, drawn uniformly.
std::string random_choice(std::span<const std::string_view> words,
                          platform::RandomSource& random = platform::system_random());

// "adjective-noun", the adjective drawn first.
std::string random_adjective_noun(platform::RandomSource& random = platform::system_random());

// 32 random bytes as unpadded base64url (43 characters).
std::string random_urlsafe_key_32(platform::RandomSource& random = platform::system_random());
// 32 random bytes as padded base64url (44 characters, the last one "=").
std::string random_urlsafe_padded_key_32(platform::RandomSource& random = platform::system_random());

// A 2048-bit RSA pair (exponent 65537): PKCS#8 and SubjectPublicKeyInfo PEM, key type "RS256".
// Its randomness is OpenSSL's generator, which the kernel seeds.
records::KeyPair generate_rsa_key_pair();

// The Ed25519 pair of a 32-byte seed, as fixed-prefix PKCS#8 and SubjectPublicKeyInfo PEM.
records::KeyPair ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32> seed);
records::KeyPair generate_ed25519_key_pair(platform::RandomSource& random = platform::system_random());

// PEM text of DER bytes: begin line, base64 body in lines of 64, end line, each ended by "\n".
std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

// Standard padded base64 (44 characters) of the raw Ed25519 public key in `pair.public_key`, or
// nothing when that text is not an Ed25519 SubjectPublicKeyInfo PEM.
std::optional<std::string> ed25519_public_key_base64(const records::KeyPair& pair);

// The JSON Web Key (OKP, Ed25519) of the pair's public key, its `kid` the RFC 7638 thumbprint, or
// nothing when the pair holds no Ed25519 public key. Members come out in key order.
std::optional<nlohmann::json> public_key_jwk(const records::KeyPair& pair, std::string_view service);

// Base64 of RFC 4648, standard or URL-safe alphabet, with or without "=" padding.
enum class Base64Alphabet { Standard, UrlSafe };
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad);
// Strict decoding of the standard alphabet with padding required; nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode_standard(std::string_view text);

// SHA-256 of a byte string.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string sha256_hex(std::string_view text);

}  // namespace zimbrel::core
