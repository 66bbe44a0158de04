/*
 * Checks the crypto wrapper against known SHA-256 digests, reads its generated RSA keys back with
 * OpenSSL itself, and tries loading the library by name. The wrapper's functions return either a
 * value or an error text, so each result is asserted before it is used and the text is printed on
 * failure.
 */
#include "platform/crypto_lib.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::platform {
namespace {

// Two lowercase digits per byte, high half first: 0xba gives "b" from 0xba >> 4 = 11 and "a" from
// 0xba & 15 = 10.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CryptoSha256, MatchesTheStandardVectors) {
  struct Case {
    std::string text;
    std::string_view digest;
  };
  // The cases run from empty input to a million bytes, far more than one 64-byte SHA-256 block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto digest = crypto_sha256(bytes_of(c.text));
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(hex(*digest), c.digest) << c.text.size() << " bytes";
  }
}

// Lets unique_ptr free the key also when an ASSERT leaves the test early.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

TEST(CryptoRsaKey, GivesDerOfTheAskedSizeThatParsesAsOnePair) {
  // 1024 bits, not the usual 2048: the size passes through the library's variadic call.
  const auto generated = crypto_rsa_generate(1024);
  ASSERT_TRUE(generated.has_value()) << generated.error();
  const auto private_pkcs8 = crypto_rsa_private_pkcs8(*generated);
  ASSERT_TRUE(private_pkcs8.has_value()) << private_pkcs8.error();
  const auto public_spki = crypto_rsa_public_spki(*generated);
  ASSERT_TRUE(public_spki.has_value()) << public_spki.error();

  // The d2i functions move this pointer past what they parsed, so a copy is passed and the
  // buffer's own start stays known.
  const unsigned char* at = private_pkcs8->data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(private_pkcs8->size()));
  ASSERT_NE(info, nullptr);
  // The pointer must stop exactly at the end: the DER holds one structure with no bytes after it.
  EXPECT_EQ(at, private_pkcs8->data() + private_pkcs8->size());
  // The conversion builds a separate key, so info is still owned here and is freed on the next
  // line, before the ASSERT can leave the test.
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);

  at = public_spki->data();
  Pkey public_key(d2i_PUBKEY(nullptr, &at, static_cast<long>(public_spki->size())));
  ASSERT_TRUE(public_key);
  // The result is compared with 1 because EVP_PKEY_eq also reports errors as negative numbers,
  // which would pass as true.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), public_key.get()), 1);
}

TEST(CryptoLibrary, LoadsTheBuildsLibraryAndNamesWhatIsWrongWithOthers) {
  const auto real = load_crypto_library("libcrypto.so.3");
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_NE(*real, nullptr);

  const auto absent = load_crypto_library("libzimbrel-absent-crypto.so.3");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("libcrypto could not be loaded: ")) << absent.error();
  // The error also carries the name that was asked for, so a user can tell which file was not
  // found.
  EXPECT_NE(absent.error().find("libzimbrel-absent-crypto.so.3"), std::string::npos) << absent.error();

  // A library that loads but is not libcrypto: every function it lacks is named.
  const auto other = load_crypto_library("libc.so.6");
  ASSERT_FALSE(other.has_value());
  // The start fixes the order of the missing names, and the next check shows that the version hint
  // directly follows CRYPTO_clear_free.
  EXPECT_TRUE(other.error().starts_with("the loaded libcrypto lacks EVP_Digest, EVP_sha256, ")) << other.error();
  EXPECT_NE(other.error().find("CRYPTO_clear_free (OpenSSL 3 is needed)"), std::string::npos) << other.error();
}

}  // namespace
}  // namespace zimbrel::platform
