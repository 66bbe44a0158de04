/*
 * Covers the readers that turn parsed JSON answers into HubGrant, AppGrant, TokenResponse and
 * AppEnvelope records. Text first goes through value_of to become a JSON value; a reader then
 * fills its record and returns true, or returns false and leaves a ReadingError whose text the
 * tests compare word for word. Success cases call the readers directly, while the refusal tables
 * go through outcome. The readers differ in which fields may be absent or null, in what happens to
 * unknown keys, and in whether an array is accepted in place of an object.
 */
#include "records/device_grant.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/app_envelope.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::records {
namespace {

// Text that does not parse fails the test here, and the reader is then given a JSON null. A JSON
// object holds one value per key, so a repeated key is already reduced to one before a reader sees
// it.
nlohmann::json value_of(const std::string& text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nlohmann::json());
}

// Folds both results into one string, so a table can list "ok" or the exact refusal. T must be
// named by the caller because it appears only inside the body; the record and the error are fresh
// on each call, so no case sees values from the one before.
template <class T, class Read>
std::string outcome(const std::string& text, Read read) {
  T out;
  ReadingError error;
  return read(value_of(text), out, error) ? "ok" : error.to_string();
}

// The eight required members of a hub grant, without issuer, which is optional. There are no
// braces and no outer commas, so each test adds its own and can put further keys before or after.
const std::string kHubKeys =
    R"("device_code":"d","user_code":"u","client_id":"c","token_endpoint":"t","verification_uri":"v",)"
    R"("verification_uri_complete":"vc","expires_in":600,"interval":5)";

TEST(HubGrantReader, ReadsAnObjectSkippingOtherKeysAndKeepingTheLaterOfARepeatedKey) {
  HubGrant grant;
  ReadingError error;
  // The status and extra keys name no field and are skipped. The second device_code stands after
  // the one in kHubKeys, so "later" has to replace "d".
  ASSERT_TRUE(read_hub_grant(value_of(R"({"status":"granted","issuer":null,"extra":[1],)" + kHubKeys +
                                      R"(,"device_code":"later"})"),
                             grant, error))
      << error.to_string();
  EXPECT_EQ(grant, (HubGrant{std::nullopt, "later", "u", "c", "t", "v", "vc", 600, 5}));

  ASSERT_TRUE(read_hub_grant(value_of(R"({"issuer":"https://i",)" + kHubKeys + "}"), grant, error));
  EXPECT_EQ(grant.issuer, "https://i");
  // The array form, issuer first.
  ASSERT_TRUE(read_hub_grant(value_of(R"([null,"d","u","c","t","v","vc",0,0])"), grant, error))
      << error.to_string();
  EXPECT_EQ(grant, (HubGrant{std::nullopt, "d", "u", "c", "t", "v", "vc", 0, 0}));
}

TEST(HubGrantReader, RefusalTexts) {
  const auto read = [](const std::string& text) { return outcome<HubGrant>(text, read_hub_grant); };
  // Builds an otherwise complete grant that lacks one key, so the refusal can only be about that
  // key.
  const auto without = [](const std::string& key) {
    nlohmann::json object = nlohmann::json::parse("{" + kHubKeys + "}");
    object.erase(key);
    return object.dump();
  };
  // The value is itself JSON text, so a string has to be passed with its quotes. An existing key
  // is replaced, and issuer, which kHubKeys lacks, is added.
  const auto with = [](const std::string& key, const std::string& value) {
    nlohmann::json object = nlohmann::json::parse("{" + kHubKeys + "}");
    object[key] = nlohmann::json::parse(value);
    return object.dump();
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // In array form the reported length is the position at which a required element was missing. For
  // [] that is 1 and not 0, because the absent issuer at position 0 is let through and device_code
  // at position 1 is the first one needed. A tenth element is refused as well, with a different
  // wording.
  const Case cases[] = {
      {"{}", "missing field `device_code`"},
      {without("interval"), "missing field `interval`"},
      {without("user_code"), "missing field `user_code`"},
      {with("expires_in", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("expires_in", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with("interval", R"("5")"), "invalid type: string \"5\", expected u64"},
      {with("client_id", "null"), "invalid type: null, expected a string"},
      {with("issuer", "7"), "invalid type: integer `7`, expected a string"},
      {"null", "invalid type: null, expected struct HubGrant"},
      {R"("granted")", "invalid type: string \"granted\", expected struct HubGrant"},
      {"[]", "invalid length 1, expected struct HubGrant with 9 elements"},
      {R"([null,"d","u"])", "invalid length 3, expected struct HubGrant with 9 elements"},
      {R"([null,"d","u","c","t","v","vc",0,0,0])", "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.error) << c.text;
  EXPECT_EQ(read(with("device_code", R"("")")), "ok") << "an empty device code reads; the caller refuses it";
}

TEST(AppGrantReader, DefaultsItsOptionalKeys) {
  AppGrant grant;
  ReadingError error;
  ASSERT_TRUE(read_app_grant(
      value_of(R"({"device_code":"d","user_code":"u","token_endpoint":"t","verification_uri_complete":"vc"})"), grant,
      error))
      << error.to_string();
  // Absent client_id and verification_uri become empty strings, absent expires_in and interval
  // become 0, and issuer stays unset. In this record issuer is the last element, whereas a hub
  // grant has it first.
  EXPECT_EQ(grant, (AppGrant{"d", "u", "", "t", "", "vc", 0, 0, std::nullopt}));
  ASSERT_TRUE(read_app_grant(value_of(R"(["d","u","c","t","v","vc",7,2,"iss"])"), grant, error));
  EXPECT_EQ(grant, (AppGrant{"d", "u", "c", "t", "v", "vc", 7, 2, "iss"}));
  // Six elements leave out expires_in, interval and issuer. Reading into a fresh record keeps the
  // 7, 2 and "iss" of the previous read out of the comparison.
  AppGrant short_array;
  ASSERT_TRUE(read_app_grant(value_of(R"(["d","u","c","t","v","vc"])"), short_array, error));
  grant = short_array;
  EXPECT_EQ(grant, (AppGrant{"d", "u", "c", "t", "v", "vc", 0, 0, std::nullopt}));
}

TEST(AppGrantReader, RefusalTexts) {
  const auto read = [](const std::string& text) { return outcome<AppGrant>(text, read_app_grant); };
  struct Case {
    std::string text;
    std::string error;
  };
  // Absent and null are not the same here: client_id and interval may be left out, but an explicit
  // null is refused. Array lengths count past elements with a default: ["d","u"] gives 3 because
  // client_id at position 2 is filled in and token_endpoint at position 3 is missing, and four
  // elements give 5 because verification_uri at position 4 is filled in too.
  const Case cases[] = {
      {"{}", "missing field `device_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri_complete":"v"})", "missing field `token_endpoint`"},
      {R"({"device_code":"d","user_code":"u","token_endpoint":"t","verification_uri_complete":"v","client_id":null})",
       "invalid type: null, expected a string"},
      {R"({"device_code":"d","user_code":"u","token_endpoint":"t","verification_uri_complete":"v","interval":null})",
       "invalid type: null, expected u64"},
      {R"(["d","u"])", "invalid length 3, expected struct AppGrant with 9 elements"},
      {R"(["d","u","c","t"])", "invalid length 5, expected struct AppGrant with 9 elements"},
      {"[]", "invalid length 0, expected struct AppGrant with 9 elements"},
      {"true", "invalid type: boolean `true`, expected struct AppGrant"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.error) << c.text;
}

TEST(TokenResponseReader, ReadsTheAccessTokenAndTheOptionalOnes) {
  TokenResponse token;
  ReadingError error;
  ASSERT_TRUE(read_token_response(value_of(R"({"access_token":"a","token_type":"Bearer"})"), token, error));
  EXPECT_EQ(token, (TokenResponse{"a", std::nullopt, std::nullopt}));
  // An empty refresh token is kept as an empty string and stays distinct from an absent one. Null,
  // in the next read, counts as absent for both optional fields.
  ASSERT_TRUE(read_token_response(value_of(R"({"access_token":"a","refresh_token":"","expires_in":90})"), token,
                                  error));
  EXPECT_EQ(token, (TokenResponse{"a", "", 90}));
  ASSERT_TRUE(read_token_response(value_of(R"({"access_token":"a","refresh_token":null,"expires_in":null})"), token,
                                  error));
  EXPECT_EQ(token, (TokenResponse{"a", std::nullopt, std::nullopt}));
  ASSERT_TRUE(read_token_response(value_of(R"(["a"])"), token, error));
  EXPECT_EQ(token.access_token, "a");

  // Only access_token is required, so [] fails at position 0, while a fourth element goes beyond
  // the three fields.
  const auto read = [](const std::string& text) { return outcome<TokenResponse>(text, read_token_response); };
  EXPECT_EQ(read("{}"), "missing field `access_token`");
  EXPECT_EQ(read("null"), "invalid type: null, expected struct TokenResponse");
  EXPECT_EQ(read("[]"), "invalid length 0, expected struct TokenResponse with 3 elements");
  EXPECT_EQ(read(R"(["a",null,1,2])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read(R"({"access_token":"a","expires_in":-3})"), "invalid value: integer `-3`, expected u64");
}

TEST(AnswerKeys, NameTheirFieldsByWholeCaseSensitiveKeys) {
  // `{}` fits no field of either answer: a key naming a field fails on it, any other is skipped.
  const std::vector<std::pair<std::string, bool>> grant_keys{
      {"issuer", true}, {"interval", true}, {"verification_uri_complete", true},
      {"Interval", false}, {"status", false}, {"interval ", false},
  };
  // For a key already in kHubKeys, such as interval, the appended {} replaces the good value
  // because the later one wins. The read therefore fails exactly when the key names a field.
  for (const auto& [key, names_a_field] : grant_keys) {
    const std::string read = outcome<HubGrant>("{" + kHubKeys + R"(,")" + key + R"(":{}})", read_hub_grant);
    EXPECT_EQ(read == "ok", !names_a_field) << key << ": " << read;
  }
  const std::vector<std::pair<std::string, bool>> token_keys{
      {"expires_in", true}, {"refresh_token", true}, {"token_type", false}, {"Expires_in", false},
  };
  // Only access_token is given besides the key under test, which is enough for a good read, so any
  // failure comes from the {} value.
  for (const auto& [key, names_a_field] : token_keys) {
    const std::string read = outcome<TokenResponse>(R"({"access_token":"a",")" + key + R"(":{}})", read_token_response);
    EXPECT_EQ(read == "ok", !names_a_field) << key << ": " << read;
  }
}

TEST(AnswerKeys, HubGrantKeysNameTheirOwnFields) {
  // Checks the lookup itself, which the reads above exercise only through success or failure. The
  // key "verification_uri_" extends one real key and is a prefix of another, and it must match
  // neither.
  const std::vector<std::pair<std::string, HubGrantField>> table{
      {"issuer", HubGrantField::issuer},
      {"device_code", HubGrantField::device_code},
      {"user_code", HubGrantField::user_code},
      {"client_id", HubGrantField::client_id},
      {"token_endpoint", HubGrantField::token_endpoint},
      {"verification_uri", HubGrantField::verification_uri},
      {"verification_uri_complete", HubGrantField::verification_uri_complete},
      {"expires_in", HubGrantField::expires_in},
      {"interval", HubGrantField::interval},
      {"Issuer", HubGrantField::none},
      {"device-code", HubGrantField::none},
      {"verification_uri_", HubGrantField::none},
      {"status", HubGrantField::none},
      {"", HubGrantField::none},
  };
  for (const auto& [key, field] : table) EXPECT_EQ(device_grant_field_from_str(key), field) << key;
}

TEST(AppEnvelopeReader, FillsAbsentMembersAndKeepsUnknownKeys) {
  // The expected record is a default AppEnvelope with client_id set, so the comparison covers
  // every other member at its default, whatever those defaults are.
  AppEnvelope only_client_id;
  only_client_id.client_id = "c";
  AppEnvelope envelope;
  ReadingError error;
  ASSERT_TRUE(read_app_envelope_answer(value_of(R"({"client_id":"c"})"), envelope, error)) << error.to_string();
  EXPECT_EQ(envelope, only_client_id);

  // Of all these keys only nested names no member, so it alone ends up in extra, with its inner
  // structure intact. The null self is a known member and leaves no entry there.
  ASSERT_TRUE(read_app_envelope_answer(
      value_of(R"({"access_token":"a","client_id":"x","client_id":"c","refresh_token":"r","nested":{"a":[1,{}]},)"
               R"("self":null,"mesh":{"ionscale_auth_key":"k"},"scope":"s","expires_in":3600,"token_type":"B"})"),
      envelope, error))
      << error.to_string();
  EXPECT_EQ(envelope.client_id, "c");
  EXPECT_EQ(envelope.refresh_token, "r");
  EXPECT_EQ(envelope.expires_in, 3600u);
  EXPECT_EQ(envelope.self, std::nullopt);
  ASSERT_TRUE(envelope.mesh.has_value());
  EXPECT_EQ(envelope.mesh->ionscale_auth_key, "k");
  EXPECT_EQ(envelope.extra, (std::map<std::string, nlohmann::json>{{"nested", nlohmann::json::parse(R"({"a":[1,{}]})")}}));

  // For these four members null has the same effect as leaving the key out, so the result equals
  // the envelope that was given client_id alone.
  AppEnvelope nulls;
  ASSERT_TRUE(read_app_envelope_answer(
      value_of(R"({"client_id":"c","refresh_token":null,"scope":null,"client_secret":null,"mesh":null})"), nulls,
      error));
  EXPECT_EQ(nulls, only_client_id);
}

TEST(AppEnvelopeReader, RefusalTexts) {
  const auto read = [](const std::string& text) { return outcome<AppEnvelope>(text, read_app_envelope_answer); };
  struct Case {
    std::string text;
    std::string error;
  };
  // client_id is the one required member. An absent token_type or access_token is filled in, as
  // the test above shows, but an explicit null for either is refused. Unlike the grant and token
  // readers, this one takes no array form, so ["c"] is refused by its type and not by its length.
  const Case cases[] = {
      {R"({"token_type":"B","access_token":"a","refresh_token":"r"})", "missing field `client_id`"},
      {R"({"client_id":"c","token_type":null})", "invalid type: null, expected a string"},
      {R"({"client_id":"c","access_token":null})", "invalid type: null, expected a string"},
      {R"({"client_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"client_id":"c","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"client_id":"c","expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"client_id":"c","self":"me"})", "invalid type: string \"me\", expected struct HubSelf"},
      {R"({"client_id":"c","mesh":true})", "invalid type: boolean `true`, expected struct HubMeshGrant"},
      {R"(["c"])", "invalid type: sequence, expected struct AppEnvelope"},
      {"null", "invalid type: null, expected struct AppEnvelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace zimbrel::records
