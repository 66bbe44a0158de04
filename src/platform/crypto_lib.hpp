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

struct CryptoLibrary;

// An RSA key that libcrypto holds; released when it goes.
class RsaKey {
 public:
  RsaKey(RsaKey&& other) noexcept;
  RsaKey& operator=(RsaKey&& other) noexcept;
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  ~RsaKey();

 private:
  RsaKey(const CryptoLibrary* library, void* key) : library_(library), key_(key) {}
  friend std::expected<RsaKey, std::string> crypto_rsa_generate(unsigned bits);
  friend std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_private_pkcs8(const RsaKey& key);
  friend std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_public_spki(const RsaKey& key);

  const CryptoLibrary* library_ = nullptr;
  void* key_ = nullptr;
};

// A new RSA key of `bits` bits, public exponent 65537, from the library's generator.
std::expected<RsaKey, std::string> crypto_rsa_generate(unsigned bits);
// The key's private half as PKCS#8 DER; the caller wipes the bytes when done with them.
std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_private_pkcs8(const RsaKey& key);
// The key's public half as SubjectPublicKeyInfo DER.
std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_public_spki(const RsaKey& key);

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
