#pragma once

// libcrypto, loaded the first time a digest or a key is asked for, so that the
// program's start (and every command that needs none of them) never pays for loading it.
// Callers see only the few operations below; the library's functions stay inside crypto_lib.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zimbrel::platform {

// SHA-256 of a byte string.
std::expected<std::array<std::uint8_t, 32>, std::string> crypto_sha256(std::span<const std::uint8_t> bytes);

// A key pair as DER: the private key as PKCS#8, the public key as SubjectPublicKeyInfo.
// The private bytes are wiped when the pair goes.
struct DerKeyPair {
  std::vector<std::uint8_t> private_pkcs8;
  std::vector<std::uint8_t> public_spki;

  DerKeyPair() = default;
  DerKeyPair(DerKeyPair&&) = default;
  DerKeyPair& operator=(DerKeyPair&&) = default;
  DerKeyPair(const DerKeyPair&) = delete;
  DerKeyPair& operator=(const DerKeyPair&) = delete;
  ~DerKeyPair();
};

// A new RSA pair of `bits` bits, public exponent 65537.
std::expected<DerKeyPair, std::string> crypto_rsa_key_pair(unsigned bits);

// The raw 32-byte Ed25519 public key of a 32-byte private seed.
std::expected<std::array<std::uint8_t, 32>, std::string> crypto_ed25519_public_key(
    std::span<const std::uint8_t, 32> seed);

// Overwrites the bytes with zeros in a way the compiler does not drop. Needs no library.
void secure_wipe(std::span<std::uint8_t> bytes);

// The table of libcrypto's functions that the operations above use.
struct CryptoLibrary;

// Loads the library of that name and resolves every function the operations above use, as their
// first use does with libcrypto's own name; the library then stays loaded. The error names the
// library that could not be loaded, or every function it lacks (it is closed again then).
std::expected<const CryptoLibrary*, std::string> load_crypto_library(const char* soname);

}  // namespace zimbrel::platform
