#include "core/config/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using testing::ElementsAre;

// Hands out exactly the scripted bytes, in order, and records the size of every read.
class ScriptedRandom final : public platform::RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  void fill(std::span<std::uint8_t> out) override {
    reads.push_back(out.size());
    for (auto& byte : out) {
      if (bytes_.empty()) {
        ADD_FAILURE() << "the random source was read past its script";
        byte = 0;
        continue;
      }
      byte = bytes_.front();
      bytes_.pop_front();
    }
  }
  std::size_t left() const { return bytes_.size(); }
  std::vector<std::size_t> reads;

 private:
  std::deque<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_private_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

Pkey read_public_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

TEST(RandomString, LengthZeroIsEmptyAndReadsNothing) {
  ScriptedRandom random({});
  EXPECT_EQ(random_string(ALPHABET_LOWER_DIGITS, 0, random), "");
  EXPECT_TRUE(random.reads.empty());
}

struct StringCase {
  std::string_view name;
  std::string_view alphabet;
  std::size_t length;
  std::vector<std::uint8_t> bytes;
  std::string expected;
  std::vector<std::size_t> reads;
};

class RandomStringDraws : public testing::TestWithParam<StringCase> {};

TEST_P(RandomStringDraws, MapsAcceptedBytesAndSkipsTheRest) {
  const StringCase& c = GetParam();
  ScriptedRandom random(c.bytes);
  EXPECT_EQ(random_string(c.alphabet, c.length, random), c.expected);
  EXPECT_EQ(random.reads, c.reads);
  EXPECT_EQ(random.left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RandomStringDraws,
    testing::Values(
        // 0 -> a, 35 -> 9, 36 wraps to a again.
        StringCase{"edges", ALPHABET_LOWER_DIGITS, 3, {0, 35, 36}, "a9a", {3}},
        // 252..255 never contribute; a second draw of the full length tops up, its rest is dropped.
        StringCase{"skips", ALPHABET_LOWER_DIGITS, 2, {252, 1, 255, 253, 2, 9}, "bc", {2, 2, 2}},
        StringCase{"topup", ALPHABET_LOWER_DIGITS, 3, {252, 1, 255, 251, 2, 3}, "b9c", {3, 3}},
        // 251 is the last accepted byte: 251 mod 36 = 35.
        StringCase{"last", ALPHABET_LOWER_DIGITS, 1, {251}, "9", {1}},
        // The 50-character alphabet: 49 -> ")", 250..255 skipped, 100 -> a.
        StringCase{"symbols", ALPHABET_WITH_SYMBOLS, 3, {49, 250, 255, 100, 36, 0}, ")a!", {3, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RandomString, FromTheSystemSourceStaysInTheAlphabet) {
  for (const std::string_view alphabet : {ALPHABET_LOWER_DIGITS, ALPHABET_WITH_SYMBOLS}) {
    const std::string text = random_string(alphabet, 50);
    ASSERT_EQ(text.size(), 50u);
    for (char c : text) EXPECT_NE(alphabet.find(c), std::string_view::npos) << c;
  }
  EXPECT_NE(random_string(ALPHABET_LOWER_DIGITS, 40), random_string(ALPHABET_LOWER_DIGITS, 40));
}

TEST(RandomString, HighCharactersAreWrittenAsUtf8) {
  const std::string alphabet = "\xe9";  // the single byte 0xE9, code point U+00E9
  ScriptedRandom random({0, 7});
  EXPECT_EQ(random_string(alphabet, 2, random), "\xc3\xa9\xc3\xa9");
}

TEST(RandomChoice, SkipsBytesPastTheLimitAndDrawsAgainWhenAllAreSkipped) {
  // 66 adjectives: bytes 198..255 are skipped. The first draw has nothing usable.
  ScriptedRandom random({198, 199, 200, 210, 220, 230, 240, 255, 250, 197, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(random_choice(kAdjectives, random), "young");  // 197 mod 66 = 65, the last word
  EXPECT_THAT(random.reads, ElementsAre(8u, 8u));
}

TEST(RandomAdjectiveNoun, DrawsTheAdjectiveFirst) {
  // Adjective: first byte under 198 is 5 -> "bright". Noun: 200 is under 201 -> 200 mod 67 = 66 -> "wood".
  ScriptedRandom random({255, 5, 1, 1, 1, 1, 1, 1, 201, 255, 200, 0, 0, 0, 0, 0});
  EXPECT_EQ(random_adjective_noun(random), "bright-wood");
  EXPECT_THAT(random.reads, ElementsAre(8u, 8u));
}

TEST(RandomAdjectiveNoun, FromTheSystemSourceUsesTheLists) {
  const std::string name = random_adjective_noun();
  const auto dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_NE(std::find(kAdjectives.begin(), kAdjectives.end(), name.substr(0, dash)), kAdjectives.end()) << name;
  EXPECT_NE(std::find(kNouns.begin(), kNouns.end(), name.substr(dash + 1)), kNouns.end()) << name;
}

TEST(UrlsafeKeys, HaveTheirLengthsAndAlphabet) {
  std::vector<std::uint8_t> bytes(32, 0xff);
  bytes[0] = 0xfb;
  {
    ScriptedRandom random(bytes);
    const std::string key = random_urlsafe_key_32(random);
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.substr(0, 4), "-___");
    EXPECT_EQ(key.find('='), std::string::npos);
    EXPECT_THAT(random.reads, ElementsAre(32u));
  }
  {
    ScriptedRandom random(bytes);
    const std::string key = random_urlsafe_padded_key_32(random);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(key.find('='), 43u);
    EXPECT_EQ(key.substr(0, 43), std::string("-___") + std::string(38, '_') + "8");
  }
}

struct Base64Case {
  std::string bytes;
  std::string standard;
  std::string urlsafe_unpadded;
};

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  const std::vector<Base64Case> cases = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(base64_encode(bytes, Base64Alphabet::Standard, true), c.standard);
    EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe, false), c.urlsafe_unpadded);
    const auto decoded = base64_decode_standard(c.standard);
    ASSERT_TRUE(decoded) << c.standard;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
}

TEST(Base64, DecodingRefusesAnythingButCanonicalPaddedText) {
  for (const std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9v=", "Z===", "Zm-v", "Zm_v", "Zm 9v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode_standard(bad)) << bad;
  }
}

struct Rfc8032Vector {
  std::string_view secret;
  std::string_view public_key;
};

class Ed25519Vectors : public testing::TestWithParam<Rfc8032Vector> {};

TEST_P(Ed25519Vectors, DerivesThePublicKeyOfTheSeed) {
  const auto seed = from_hex(GetParam().secret);
  ASSERT_EQ(seed.size(), 32u);
  const records::KeyPair pair = ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(pair.key_type, "Ed25519");

  const auto expected_public = from_hex(GetParam().public_key);
  const auto raw = base64_decode_standard(*ed25519_public_key_base64(pair));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, expected_public);

  // The PEM texts hold the fixed RFC 8410 prefixes followed by the seed and the public key.
  std::vector<std::uint8_t> private_der = from_hex("302e020100300506032b657004220420");
  private_der.insert(private_der.end(), seed.begin(), seed.end());
  EXPECT_EQ(pair.private_key, "-----BEGIN PRIVATE KEY-----\n" +
                                  base64_encode(private_der, Base64Alphabet::Standard, true) +
                                  "\n-----END PRIVATE KEY-----\n");
  std::vector<std::uint8_t> public_der = from_hex("302a300506032b6570032100");
  public_der.insert(public_der.end(), expected_public.begin(), expected_public.end());
  EXPECT_EQ(pair.public_key, "-----BEGIN PUBLIC KEY-----\n" +
                                 base64_encode(public_der, Base64Alphabet::Standard, true) +
                                 "\n-----END PUBLIC KEY-----\n");

  const auto private_lines = lines_of(pair.private_key);
  ASSERT_EQ(private_lines.size(), 3u);
  EXPECT_EQ(private_lines[1].size(), 64u);
  const auto public_lines = lines_of(pair.public_key);
  ASSERT_EQ(public_lines.size(), 3u);
  EXPECT_EQ(public_lines[1].size(), 60u);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Ed25519Vectors,
    testing::Values(
        Rfc8032Vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        Rfc8032Vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
        Rfc8032Vector{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
        Rfc8032Vector{"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
                      "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"}),
    [](const auto& info) { return "vector" + std::to_string(info.index + 1); });

records::KeyPair rfc8032_test1_pair() {
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(Ed25519Pem, OpenSslReadsThePrivateKeyBackAndSignsTheRfcSignature) {
  const records::KeyPair pair = rfc8032_test1_pair();
  Pkey key = read_private_pem(pair.private_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()), 1);
  std::vector<std::uint8_t> signature(64);
  std::size_t size = signature.size();
  const std::uint8_t empty[1] = {0};
  ASSERT_EQ(EVP_DigestSign(ctx, signature.data(), &size, empty, 0), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(signature, from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));

  Pkey public_key = read_public_pem(pair.public_key);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), public_key.get()), 1);
}

TEST(Ed25519Pem, GeneratedPairsUseTheirOwnSeed) {
  std::vector<std::uint8_t> seed(32, 7);
  ScriptedRandom random(seed);
  EXPECT_EQ(generate_ed25519_key_pair(random), ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)));
  EXPECT_THAT(random.reads, ElementsAre(32u));
  EXPECT_NE(generate_ed25519_key_pair().public_key, generate_ed25519_key_pair().public_key);
}

TEST(EncodePem, CutsTheBodyIntoLinesOf64) {
  const std::vector<std::uint8_t> der(100, 0);  // 136 base64 characters: 64, 64, 8
  const auto lines = lines_of(encode_pem("TEST", der));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN TEST-----");
  EXPECT_EQ(lines[1], std::string(64, 'A'));
  EXPECT_EQ(lines[2], std::string(64, 'A'));
  EXPECT_EQ(lines[3], "AAAAAA==");
  EXPECT_EQ(lines[4], "-----END TEST-----");
  EXPECT_EQ(encode_pem("TEST", der).back(), '\n');
}

TEST(Ed25519PublicKeyBase64, ReadsOnlyEd25519PublicKeys) {
  const records::KeyPair pair = rfc8032_test1_pair();
  const std::string expected = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  EXPECT_EQ(ed25519_public_key_base64(pair), expected);

  records::KeyPair crlf = pair;
  crlf.public_key.clear();
  for (const auto& line : lines_of(pair.public_key)) crlf.public_key += line + "\r\n";
  EXPECT_EQ(ed25519_public_key_base64(crlf), expected);

  records::KeyPair not_base64 = pair;
  not_base64.public_key = "-----BEGIN PUBLIC KEY-----\nnot*base64!\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ(ed25519_public_key_base64(not_base64), std::nullopt);

  // 44 bytes, but the prefix of another algorithm (X25519's OID 1.3.101.110).
  std::vector<std::uint8_t> other = from_hex("302a300506032b656e032100");
  other.resize(44, 1);
  records::KeyPair other_prefix = pair;
  other_prefix.public_key = encode_pem("PUBLIC KEY", other);
  EXPECT_EQ(ed25519_public_key_base64(other_prefix), std::nullopt);
}

TEST(PublicKeyJwk, MatchesTheRfc8037ThumbprintOfAKnownKey) {
  const auto jwk = public_key_jwk(rfc8032_test1_pair(), "tarrow");
  ASSERT_TRUE(jwk);
  EXPECT_EQ(jwk->dump(),
            R"({"alg":"Ed25519","crv":"Ed25519","kid":"kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k","kty":"OKP",)"
            R"("service":"tarrow","use":"sig","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
}

TEST(PublicKeyJwk, KidIsTheHashOfTheThumbprintTextOfX) {
  const auto jwk = public_key_jwk(generate_ed25519_key_pair(), "pimsel");
  ASSERT_TRUE(jwk);
  const std::string x = jwk->at("x");
  EXPECT_EQ(x.size(), 43u);
  const std::string text = R"({"crv":"Ed25519","kty":"OKP","x":")" + x + R"("})";
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(jwk->at("kid"), base64_encode(digest, Base64Alphabet::UrlSafe, false));
}

TEST(RsaKeyPair, IsA2048BitPairThatOpenSslReadsBack) {
  const records::KeyPair pair = generate_rsa_key_pair();
  EXPECT_EQ(pair.key_type, "RS256");
  EXPECT_TRUE(pair.private_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair.private_key.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair.public_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pair.public_key.ends_with("-----END PUBLIC KEY-----\n"));
  for (const std::string* text : {&pair.private_key, &pair.public_key}) {
    EXPECT_EQ(text->find('\r'), std::string::npos);
    for (const auto& line : lines_of(*text)) EXPECT_LE(line.size(), 64u);
  }

  Pkey key = read_private_pem(pair.private_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);

  Pkey public_key = read_public_pem(pair.public_key);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), public_key.get()), 1);

  EXPECT_EQ(ed25519_public_key_base64(pair), std::nullopt);
  EXPECT_EQ(public_key_jwk(pair, "tarrow"), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
