/*
 * Computes SHA-256 digests, generates and encodes RSA keys and derives Ed25519 public keys through
 * function pointers looked up in libcrypto at run time. Operations that start from plain input
 * first ask crypto_library(), which keeps the outcome of its one load, a failure included, so a
 * failed load is not tried again. The two RSA encoders skip that step, because an RsaKey carries
 * the table it was made with. Memory that libcrypto allocates goes back to it through that same
 * table. Failures travel as text in std::expected.
 */
#include "platform/crypto_lib.hpp"

#include <dlfcn.h>
#include <string.h>

// Only the types, constants and prototypes of these headers are used; every function is reached
// through the table below, so a direct call would fail to link.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/dynamic_library.hpp"

namespace zimbrel::platform {

// The functions of libcrypto that the operations use.
struct CryptoLibrary {
  // These pointers start null and are filled by load(), which gives out a table only when every
  // lookup succeeded; that is why the operations call them without testing them.
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  // What EVP_RSA_gen expands to.
  decltype(&::EVP_PKEY_Q_keygen) pkey_q_keygen = nullptr;
  decltype(&::EVP_PKEY_new_raw_private_key) pkey_new_raw_private_key = nullptr;
  decltype(&::EVP_PKEY_get_raw_public_key) pkey_get_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_PKEY2PKCS8) pkey_to_pkcs8 = nullptr;
  decltype(&::i2d_PKCS8_PRIV_KEY_INFO) i2d_pkcs8 = nullptr;
  decltype(&::PKCS8_PRIV_KEY_INFO_free) pkcs8_free = nullptr;
  decltype(&::i2d_PUBKEY) i2d_pubkey = nullptr;
  // What OPENSSL_free and OPENSSL_clear_free expand to.
  decltype(&::CRYPTO_free) free = nullptr;
  decltype(&::CRYPTO_clear_free) clear_free = nullptr;
};

namespace {

// The prototypes come from the headers at build time and the functions from the library at run
// time. Both must share a major version, or a pointer could be called with the wrong signature.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library's name below is that of OpenSSL 3");
// The library's name by its ABI version, as the dynamic loader finds it.
constexpr const char* crypto_soname = "libcrypto.so.3";

// The library's table and its handle, or why it could not be loaded (nothing is left open then).
std::expected<std::pair<CryptoLibrary, void*>, std::string> load(const char* soname) {
  const auto opened = open_library(soname, "libcrypto");
  if (!opened) return std::unexpected(opened.error());
  void* handle = *opened;
  CryptoLibrary library;
  std::string missing;
  // Using &= instead of && keeps the lookups going after a failure, so that the error can list all
  // absent names at once, as in "EVP_sha256, i2d_PUBKEY".
  bool ok = true;
  ok &= resolve(handle, "EVP_Digest", library.digest, missing);
  ok &= resolve(handle, "EVP_sha256", library.sha256, missing);
  ok &= resolve(handle, "EVP_PKEY_Q_keygen", library.pkey_q_keygen, missing);
  ok &= resolve(handle, "EVP_PKEY_new_raw_private_key", library.pkey_new_raw_private_key, missing);
  ok &= resolve(handle, "EVP_PKEY_get_raw_public_key", library.pkey_get_raw_public_key, missing);
  ok &= resolve(handle, "EVP_PKEY_free", library.pkey_free, missing);
  ok &= resolve(handle, "EVP_PKEY2PKCS8", library.pkey_to_pkcs8, missing);
  ok &= resolve(handle, "i2d_PKCS8_PRIV_KEY_INFO", library.i2d_pkcs8, missing);
  ok &= resolve(handle, "PKCS8_PRIV_KEY_INFO_free", library.pkcs8_free, missing);
  ok &= resolve(handle, "i2d_PUBKEY", library.i2d_pubkey, missing);
  ok &= resolve(handle, "CRYPTO_free", library.free, missing);
  ok &= resolve(handle, "CRYPTO_clear_free", library.clear_free, missing);
  if (!ok) {
    ::dlclose(handle);
    return std::unexpected("the loaded libcrypto lacks " + missing + " (OpenSSL 3 is needed)");
  }
  return std::pair{library, handle};
}

// Loads once, whichever thread asks first; later calls answer the same. Kept for the life of the
// process: nothing unloads it.
const std::expected<CryptoLibrary, std::string>& crypto_library() {
  static const std::expected<CryptoLibrary, std::string> library =
      []() -> std::expected<CryptoLibrary, std::string> {
    auto loaded = load_crypto_library(crypto_soname);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The first * opens the expected, the second follows the pointer to the table. The copy's
    // function addresses stay valid because a successful load never closes the library.
    return **loaded;
  }();
  return library;
}

// Carries the table because the release function is known only at run time. unique_ptr does not
// call it for a null key.
struct PkeyFree {
  const CryptoLibrary* library;
  void operator()(EVP_PKEY* key) const { library->pkey_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// DER bytes that the library allocated, copied out and handed back to it.
std::expected<std::vector<std::uint8_t>, std::string> take_der(const CryptoLibrary& library, unsigned char* der,
                                                               int size, bool secret) {
  // The i2d functions signal failure by a negative size, so the size is checked before it serves
  // as a length.
  if (size <= 0 || der == nullptr) return std::unexpected(std::string("libcrypto could not encode a key"));
  std::vector<std::uint8_t> bytes(der, der + size);
  // The vector has its own copy by now. A private encoding is zeroed before its memory is
  // released, so that it does not linger in libcrypto's heap; the copy remains for the caller to
  // wipe.
  if (secret) {
    library.clear_free(der, static_cast<std::size_t>(size), OPENSSL_FILE, OPENSSL_LINE);
  } else {
    library.free(der, OPENSSL_FILE, OPENSSL_LINE);
  }
  return bytes;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> crypto_sha256(std::span<const std::uint8_t> bytes) {
  const auto& library = crypto_library();
  if (!library) return std::unexpected(library.error());
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // EVP_Digest answers 1 on success and stores the length it wrote. Requiring 32 as well ensures
  // that the whole array was filled.
  if (library->digest(bytes.data(), bytes.size(), digest.data(), &size, library->sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(std::string("libcrypto could not compute a SHA-256 digest"));
  }
  return digest;
}

// The source gives up its key, so its destructor frees nothing and the key keeps a single owner.
RsaKey::RsaKey(RsaKey&& other) noexcept : library_(other.library_), key_(other.key_) { other.key_ = nullptr; }

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  // Without this test, assigning a key to itself would free it and then keep the dangling pointer.
  // Otherwise the replaced key is freed first, through its own table, before both members are
  // overwritten.
  if (this != &other) {
    if (key_ != nullptr) library_->pkey_free(static_cast<EVP_PKEY*>(key_));
    library_ = other.library_;
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

RsaKey::~RsaKey() {
  if (key_ != nullptr) library_->pkey_free(static_cast<EVP_PKEY*>(key_));
}

std::expected<RsaKey, std::string> crypto_rsa_generate(unsigned bits) {
  const auto& library = crypto_library();
  if (!library) return std::unexpected(library.error());
  // EVP_PKEY_Q_keygen is variadic and reads the size for "RSA" as a size_t. The cast is therefore
  // needed: a plain unsigned would be passed with the wrong type.
  EVP_PKEY* key = library->pkey_q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (key == nullptr) return std::unexpected(std::string("libcrypto could not generate an RSA key"));
  return RsaKey(&*library, key);
}

// Needs a key that has not been moved from. The intermediate PKCS#8 object is freed right after
// encoding, whether that succeeded or not, and take_der() then judges the result.
std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_private_pkcs8(const RsaKey& key) {
  const CryptoLibrary& library = *key.library_;
  PKCS8_PRIV_KEY_INFO* info = library.pkey_to_pkcs8(static_cast<EVP_PKEY*>(key.key_));
  if (info == nullptr) return std::unexpected(std::string("libcrypto could not encode a key"));
  // Starting from null makes the encoder allocate the buffer and leave its address here; given a
  // non-null pointer, it would write to that place instead.
  unsigned char* der = nullptr;
  const int size = library.i2d_pkcs8(info, &der);
  library.pkcs8_free(info);
  return take_der(library, der, size, true);
}

std::expected<std::vector<std::uint8_t>, std::string> crypto_rsa_public_spki(const RsaKey& key) {
  const CryptoLibrary& library = *key.library_;
  unsigned char* der = nullptr;
  const int size = library.i2d_pubkey(static_cast<EVP_PKEY*>(key.key_), &der);
  // The public half is no secret, so its buffer is freed without wiping.
  return take_der(library, der, size, false);
}

std::expected<std::array<std::uint8_t, 32>, std::string> crypto_ed25519_public_key(
    std::span<const std::uint8_t, 32> seed) {
  const auto& library = crypto_library();
  if (!library) return std::unexpected(library.error());
  Pkey key(library->pkey_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           PkeyFree{&*library});
  if (!key) return std::unexpected(std::string("libcrypto could not make an Ed25519 key"));
  std::array<std::uint8_t, 32> public_key{};
  // Goes in as the room in the buffer and comes back as the number of bytes written; both must be
  // 32.
  std::size_t size = public_key.size();
  if (library->pkey_get_raw_public_key(key.get(), public_key.data(), &size) != 1 || size != public_key.size()) {
    return std::unexpected(std::string("libcrypto gave no Ed25519 public key"));
  }
  return public_key;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  // An empty span may have a null data pointer, which is kept away from explicit_bzero.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

std::expected<const CryptoLibrary*, std::string> load_crypto_library(const char* soname) {
  auto loaded = load(soname);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Tables live as long as the libraries they point into, which stay loaded.
  static std::mutex guard;
  // A deque leaves its elements in place when it grows at the end, so pointers handed out earlier
  // survive later loads; a vector could move them. Each successful call adds a table, even for a
  // name loaded before.
  static std::deque<CryptoLibrary> tables;
  const std::lock_guard lock(guard);
  return &tables.emplace_back(loaded->first);
}

}  // namespace zimbrel::platform
