/*
 * Checks that hub credentials are read, refused and written as expected, with each rule shown on
 * small JSON texts. Texts go through parse_hub_credentials for the whole record, or through
 * read_json_document with read_nested for a record inside it, and those errors carry a line and
 * column. Values that nlohmann has already parsed go through read_hub_envelope_answer or JsonCodec
 * directly, where errors have no position and repeated keys have collapsed beforehand. The writer
 * tests build credentials in memory, compare the rendered text and, for the golden text, read it
 * back. The text helpers at the top keep a case down to the part it changes.
 */
#include "records/hub_credentials.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/json_documents.hpp"
#include "records/json_output.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::records {
namespace {

using testing::file_text;

// A nested record read alone, as the credentials reader reads it.
template <class T>
bool read_nested(JsonReader& reader, T& out) {
  // The JsonReader argument picks the overload that reads from text. JsonCodec<HubSelf> also has
  // one that takes a parsed value and an error, which the lenient field test calls directly.
  return JsonCodec<T>::read(reader, out);
}

// Holds exactly the three members an envelope cannot do without: leaving out one of them gives a
// missing field error in the refusal cases. It stands before full_members because that function's
// default argument uses it.
const std::string kEnvelope = R"({"token_type":"Bearer","access_token":"a","client_id":"c"})";

// A one-line credentials object whose members after `version` are given whole.
std::string credentials_text(const std::string& members) { return R"({"version":1,)" + members + "}"; }

// Gives the six members that follow `version`, without braces, so credentials_text can close the
// object. Both arguments are raw JSON and are not quoted here, which lets a case put `null`, `{}`
// or `[]` where an envelope or a list of hosts belongs.
std::string full_members(const std::string& envelope = kEnvelope, const std::string& hosts = "[]") {
  return R"("server":"https://coord","identifier":"lab","authorizedAt":"t","issuer":"iss","envelope":)" + envelope +
         R"(,"advertised_hosts":)" + hosts;
}

// Returns only the message of a failed read, so the refusal cases stay free of line and column
// numbers. ErrorsPointWhereTheReadingStopped compares those through to_string().
std::string outcome(const std::string& text) {
  const auto read = parse_hub_credentials(text);
  return read ? "ok" : read.error().message;
}

TEST(HubCredentialsReader, ReadsEveryMemberAndTheDefaults) {
  const std::string one_host = R"([{"host":"10.0.0.2","kind":"private"}])";
  auto full = parse_hub_credentials(credentials_text(full_members(kEnvelope, one_host)));
  // ASSERT ends the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->version, 1);
  EXPECT_EQ(full->server, "https://coord");
  EXPECT_EQ(full->identifier, "lab");
  EXPECT_EQ(full->authorized_at, "t");
  EXPECT_EQ(full->issuer, "iss");
  EXPECT_EQ(full->envelope.client_id, "c");
  ASSERT_EQ(full->advertised_hosts.size(), 1u);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(full->advertised_hosts[0], (AdvertisedHost{"10.0.0.2", HostCategory::Private}));

  // Leaves out `issuer` and `advertised_hosts`, the two members that may be missing from the
  // object.
  const std::string bare = R"("server":"s","identifier":"i","authorizedAt":"t","envelope":)" + kEnvelope;
  // An explicit null issuer must read like an absent one, and an unknown key must be skipped
  // together with its whole nested value. All three texts therefore end in the same defaults.
  for (const std::string& members : {bare, bare + R"(,"issuer":null)", bare + R"(,"unknown":[{"x":[1]}])"}) {
    auto read = parse_hub_credentials(credentials_text(members));
    ASSERT_TRUE(read.has_value()) << members << ": " << read.error().to_string();
    EXPECT_EQ(read->issuer, std::nullopt);
    EXPECT_TRUE(read->advertised_hosts.empty());
  }
}

TEST(HubCredentialsReader, ReadsTheArrayFormsAndTheObjectFormOfAKind) {
  // Array elements follow the declared order: version, server, identifier, authorizedAt, issuer,
  // envelope, advertised_hosts. Six are enough because the seventh has a default; five are refused
  // in the next test, since the envelope has none. The null in fifth place keeps the envelope in
  // sixth. Version 3 also shows that the reader takes a version other than 1.
  auto six = parse_hub_credentials(R"([3, "s", "i", "t", null, )" + kEnvelope + "]");
  ASSERT_TRUE(six.has_value()) << six.error().to_string();
  EXPECT_EQ(six->version, 3);
  EXPECT_EQ(six->issuer, std::nullopt);
  EXPECT_TRUE(six->advertised_hosts.empty());

  // The first host is an array, host then kind. The second is an object with its keys in the other
  // order, and its kind is an object of one key holding null, which means the same as the plain
  // text `verified-fqdn`.
  const std::string two_hosts = R"([["h.local", "mdns-name"], {"kind": {"verified-fqdn": null}, "host": "a.b"}])";
  auto hosts = parse_hub_credentials(credentials_text(full_members(kEnvelope, two_hosts)));
  ASSERT_TRUE(hosts.has_value()) << hosts.error().to_string();
  EXPECT_EQ(hosts->advertised_hosts, (std::vector<AdvertisedHost>{{"h.local", HostCategory::MdnsName},
                                                                   {"a.b", HostCategory::VerifiedFqdn}}));
}

// Reading stops at the first fault in the text, and missing members are looked for only when the
// object closes. So `{"version":256}` reports the range of u8, which ends at 255, and not the
// missing server.
TEST(HubCredentialsReader, RefusesMissingMembersAndWrongTypes) {
  // A refused kind lists all eleven names in this order. The two unknown variant cases append the
  // list to their own beginning.
  const std::string all_kinds =
      "one of `loopback`, `private`, `mesh`, `other-mesh`, `public`, `virtual`, `link-local`, `mdns-name`, "
      "`bare-hostname`, `fqdn`, `verified-fqdn`";
  // Wraps one host value in an otherwise complete document, so the message can come only from that
  // value.
  auto host = [](const std::string& value) { return credentials_text(full_members(kEnvelope, "[" + value + "]")); };
  // Adds members after the three required ones, so a case fails on what it adds. Giving
  // `token_type` here is therefore a duplicate and not a first value.
  auto envelope = [](const std::string& members) {
    return credentials_text(full_members(R"({"token_type":"B","access_token":"a","client_id":"c",)" + members + "}"));
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Null is accepted for an optional member but not for one that merely has a default: `issuer`
  // may be null, `advertised_hosts` and `mesh` may not. Numbers are judged by their form, so 1.0
  // and 1e3 are floating point and do not fit an integer. An array that is too long fails at the
  // first element beyond the record's fields: HubSelf has seven, so eight nulls end in `trailing
  // characters`, and HubMeshGrant has three, so four nulls do the same.
  const Case cases[] = {
      {R"({"server":"s","identifier":"i","authorizedAt":"t","envelope":)" + kEnvelope + "}", "missing field `version`"},
      {credentials_text(R"("identifier":"i","authorizedAt":"t","envelope":)" + kEnvelope), "missing field `server`"},
      {credentials_text(R"("server":"s","authorizedAt":"t","envelope":)" + kEnvelope), "missing field `identifier`"},
      {credentials_text(R"("server":"s","identifier":"i"})"), "missing field `authorizedAt`"},
      {credentials_text(R"("server":"s","identifier":"i","authorized_at":"t","envelope":)" + kEnvelope),
       "missing field `authorizedAt`"},
      {credentials_text(R"("server":"s","identifier":"i","authorizedAt":"t")"), "missing field `envelope`"},
      {R"({"version":256})", "invalid value: integer `256`, expected u8"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u8"},
      {credentials_text(R"("server":5)"), "invalid type: integer `5`, expected a string"},
      {credentials_text(R"("issuer":null,"issuer":"x")"), "duplicate field `issuer`"},
      {credentials_text(R"("issuer":7)"), "invalid type: integer `7`, expected a string"},
      {credentials_text(full_members(kEnvelope, "null")), "invalid type: null, expected a sequence"},
      {credentials_text(full_members(kEnvelope, "{}")), "invalid type: map, expected a sequence"},
      {host(R"({"host":"h","kind":"Private"})"), "unknown variant `Private`, expected " + all_kinds},
      {host(R"({"host":"h","kind":"lan"})"), "unknown variant `lan`, expected " + all_kinds},
      {host(R"({"host":"h","kind":{"private":1}})"), "invalid type: integer `1`, expected unit"},
      {host(R"({"host":"h","kind":{}})"), "expected value"},
      {host(R"({"host":"h","kind":{1:null}})"), "key must be a string"},
      {host(R"({"host":"h","kind":{null:null}})"), "key must be a string"},
      {host(R"({"host":"h","kind":{"private":null,"mesh":null}})"), "expected value"},
      {host(R"({"host":"h","kind":3})"), "expected value"},
      {host(R"({"host":"h","kind":null})"), "expected value"},
      {host(R"({"host":"h"})"), "missing field `kind`"},
      {host(R"({"kind":"mesh"})"), "missing field `host`"},
      {host(R"(["h"])"), "invalid length 1, expected struct AdvertisedHost with 2 elements"},
      {R"([1, "s", "i", "t", null])", "invalid length 5, expected struct HubCredentials with 7 elements"},
      {"\"credentials\"", "invalid type: string \"credentials\", expected struct HubCredentials"},
      {"42", "invalid type: integer `42`, expected struct HubCredentials"},
      {"null", "invalid type: null, expected struct HubCredentials"},
      // The envelope and the records inside it.
      {credentials_text(full_members("[]")), "invalid type: sequence, expected struct HubEnvelope"},
      {credentials_text(full_members(R"({"access_token":"a"})")), "missing field `token_type`"},
      {credentials_text(full_members(R"({"token_type":"B","client_id":"c"})")), "missing field `access_token`"},
      {credentials_text(full_members(R"({"token_type":"B","access_token":"a"})")), "missing field `client_id`"},
      {envelope(R"("token_type":"again")"), "duplicate field `token_type`"},
      {credentials_text(full_members(R"({"token_type":null,"access_token":"a","client_id":"c"})")),
       "invalid type: null, expected a string"},
      {envelope(R"("mesh":null)"), "invalid type: null, expected struct HubMeshGrant"},
      {envelope(R"("auth":"k")"), "invalid type: string \"k\", expected struct HubMeshGrant"},
      {envelope(R"("instances":[])"), "invalid type: sequence, expected a map"},
      {envelope(R"("clients":null)"), "invalid type: null, expected a map"},
      {envelope(R"("expires_in":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {envelope(R"("expires_in":-1)"), "invalid value: integer `-1`, expected u64"},
      {envelope(R"("expires_in":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {envelope(R"("refresh_token":false)"), "invalid type: boolean `false`, expected a string"},
      {envelope(R"("self":{"deployment_name":5})"), "invalid type: integer `5`, expected a string"},
      {envelope(R"("self":{"sub":"a","sub":"b"})"), "duplicate field `sub`"},
      {envelope(R"("self":[null,null,null,null,null,null,null,null])"), "trailing characters"},
      {envelope(R"("self":"me")"), "invalid type: string \"me\", expected struct HubSelf"},
      {envelope(R"("mesh":[null,null,null,null])"), "trailing characters"},
      {envelope(R"("mesh":{"ionscale_auth_key":3})"), "invalid type: integer `3`, expected a string"},
      {R"({"version":1,"envelope":{"x":"never closed)", "EOF while parsing a string"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which case it was.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

TEST(HubCredentialsReader, ErrorsPointWhereTheReadingStopped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // A scalar is reported at its last character, so `null` gives column 4. In `{"version": 1}` the
  // missing member is noticed at the closing brace, character 14. The repeated `issuer` is
  // reported at the end of the second key, before its value is read: 15 characters for the first
  // member and its comma, one space and the eight of the key give column 24.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct HubCredentials at line 1 column 4"},
      {"{\"version\": 1}", "missing field `server` at line 1 column 14"},
      {"{\n\"version\": 1,\n\"issuer\": null, \"issuer\": null}", "duplicate field `issuer` at line 3 column 24"},
      {"{\"version\": 300}", "invalid value: integer `300`, expected u8 at line 1 column 15"},
      {credentials_text(full_members()) + " x", "trailing characters at line 1 column " +
                                                    std::to_string(credentials_text(full_members()).size() + 2)},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    const auto read = parse_hub_credentials(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().to_string(), c.shown);
  }
}

TEST(HubEnvelopeReader, FillsAbsentMembersAndKeepsUnknownKeys) {
  HubEnvelope minimal;
  ReadingError error;
  ASSERT_TRUE(read_json_document(kEnvelope, minimal, error, read_nested<HubEnvelope>)) << error.to_string();
  // The aggregate lists the fields in declared order, and comparing whole objects catches a stray
  // value in any of them. The mesh grant is a plain value, so an absent `mesh` gives an empty
  // grant, while `self` and `auth` are optional and stay unset.
  EXPECT_EQ(minimal, (HubEnvelope{"Bearer", "a", std::nullopt, std::nullopt, std::nullopt, "c", std::nullopt,
                                  HubMeshGrant{}, std::nullopt, {}, {}, {}}));

  // The line breaks inside the raw string are white space to JSON. `expires_in` is the largest
  // unsigned 64-bit value and must arrive exactly. `zeta` names no field, so repeating it is not a
  // duplicate error and the later value stands.
  const std::string text = R"({"token_type":"B","access_token":"a","client_id":"c","expires_in":18446744073709551615,
    "self":null,"auth":null,"refresh_token":null,"scope":"hub","instances":{"i1":{"k":[1,2]}},
    "zeta":"z","nested":{"deep":[true,null]},"zeta":"last"})";
  HubEnvelope rich;
  ASSERT_TRUE(read_json_document(text, rich, error, read_nested<HubEnvelope>)) << error.to_string();
  EXPECT_EQ(rich.expires_in, 18446744073709551615u);
  // Null leaves an optional record unset; it does not build an empty one.
  EXPECT_EQ(rich.self, std::nullopt);
  EXPECT_EQ(rich.auth, std::nullopt);
  EXPECT_EQ(rich.scope, "hub");
  EXPECT_EQ(rich.instances.at("i1"), nlohmann::json::parse(R"({"k":[1,2]})"));
  // Only keys that name no field are gathered here, so `scope` and `instances` from the same text
  // do not appear.
  EXPECT_EQ(rich.extra, (std::map<std::string, nlohmann::json>{
                            {"nested", nlohmann::json::parse(R"({"deep":[true,null]})")}, {"zeta", "last"}}));
}

TEST(HubEnvelopeReader, ReadsTheAnswerCopyWithoutPositions) {
  struct Case {
    const char* body;
    const char* message;  // "" when it reads
  };
  // Two outcomes differ from those of the text reader. Eight elements for `self` give a length
  // error where text gives `trailing characters`. The repeated `access_token` is gone before the
  // reader sees it, because nlohmann keeps the later value, so the body reads as "a" where the
  // same text would be refused as a duplicate.
  const Case cases[] = {
      {R"({})", "missing field `token_type`"},
      {R"({"token_type":"B","access_token":"a"})", "missing field `client_id`"},
      {R"([])", "invalid type: sequence, expected struct HubEnvelope"},
      {"null", "invalid type: null, expected struct HubEnvelope"},
      {R"({"token_type":"B","access_token":"a","client_id":"c","mesh":null})",
       "invalid type: null, expected struct HubMeshGrant"},
      {R"({"token_type":"B","access_token":"a","client_id":"c","self":[null,null,null,null,null,null,null,null]})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"token_type":"B","access_token":"a","client_id":"c","self":{"deployment_name":[]}})",
       "invalid type: sequence, expected a string"},
      {R"({"token_type":"B","access_token":"first","access_token":"a","client_id":"c","other":{"x":1}})", ""},
  };
  for (const Case& c : cases) {
    HubEnvelope envelope;
    ReadingError error;
    // The body has to be valid JSON: parse throws on anything else, and the reader would not be
    // reached.
    const bool read = read_hub_envelope_answer(nlohmann::json::parse(c.body), envelope, error);
    if (*c.message == '\0') {
      ASSERT_TRUE(read) << c.body << ": " << error.to_string();
      EXPECT_EQ(envelope.access_token, "a");
      // nlohmann takes the inner braces for an object because their element is a pair that starts
      // with a text, so `other` is expected to hold `{"x":1}`.
      EXPECT_EQ(envelope.extra, (std::map<std::string, nlohmann::json>{{"other", {{"x", 1}}}}));
    } else {
      ASSERT_FALSE(read) << c.body;
      // Comparing the whole error also fixes line and column at 0, the mark of an error without a
      // position.
      EXPECT_EQ(error, (ReadingError{c.message, 0, 0})) << c.body;
    }
  }
}

TEST(HubSelfReader, ReadsLenientTextsAndKeepsTheAlias) {
  struct Case {
    const char* json;
    std::optional<std::string> sub;
  };
  // A number is turned into text, and a boolean, list, object or null gives no value instead of an
  // error. Integers keep their digits, even at both ends of the 64-bit range. Floats are rendered
  // anew from the parsed number and not copied: `2e0` becomes `2.0` and `0.00000015` becomes
  // `1.5e-7`.
  const Case cases[] = {
      {"42", "42"},          {"-3", "-3"},   {"1.5", "1.5"},      {"2.0", "2.0"},        {"2e0", "2.0"},
      {"1e16", "1e16"},      {"0.00000015", "1.5e-7"},            {"0.0", "0.0"},        {"\"u.1\"", "u.1"},
      {"\"\"", std::nullopt}, {"true", std::nullopt},             {"[1]", std::nullopt}, {"{\"a\":1}", std::nullopt},
      {"null", std::nullopt}, {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"sub":)") + c.json + "}";
    // A fresh object for each case, so a value left from the case before cannot pass as this one's
    // result.
    HubSelf self;
    ReadingError error;
    ASSERT_TRUE(read_json_document(text, self, error, read_nested<HubSelf>)) << text << ": " << error.to_string();
    EXPECT_EQ(self.sub, c.sub) << text;
    HubSelf answer;
    // Reading the same text as a parsed value must give the same `sub` as the text reader above.
    ASSERT_TRUE(JsonCodec<HubSelf>::read(nlohmann::json::parse(text), answer, error)) << text;
    EXPECT_EQ(answer.sub, c.sub) << text;
  }

  HubSelf self;
  ReadingError error;
  ASSERT_TRUE(read_json_document(R"({"alias":{"names":["a",{"b":null}]},"deployment_name":null,"jwks_url":"j","x":1})",
                                 self, error, read_nested<HubSelf>));
  // The alias is kept as whatever JSON it was, nested values included, while the unknown `x`
  // beside it is dropped.
  EXPECT_EQ(self.alias, nlohmann::json::parse(R"({"names":["a",{"b":null}]})"));
  EXPECT_EQ(self.deployment_name, std::nullopt);
  EXPECT_EQ(self.jwks_url, "j");

  // No field of these two records is required, so an object without known keys and an array
  // without elements both give a default record.
  for (const char* empty : {"{}", "[]", R"({"unknown":"x"})"}) {
    HubSelf none;
    HubMeshGrant grant;
    ASSERT_TRUE(read_json_document(empty, none, error, read_nested<HubSelf>)) << empty;
    ASSERT_TRUE(read_json_document(empty, grant, error, read_nested<HubMeshGrant>)) << empty;
    EXPECT_EQ(none, HubSelf{});
    EXPECT_EQ(grant, HubMeshGrant{});
  }
  HubSelf named;
  // A short array fills from the front: its one element is deployment_name, and the fields after
  // it take their defaults.
  ASSERT_TRUE(read_json_document(R"(["lab"])", named, error, read_nested<HubSelf>));
  EXPECT_EQ(named.deployment_name, "lab");
  HubSelf in_answer;
  // As text, this repeated `sub` is a duplicate field error. Here parsing has kept only "b" before
  // the codec runs.
  ASSERT_TRUE(JsonCodec<HubSelf>::read(nlohmann::json::parse(R"({"sub":"a","sub":"b"})"), in_answer, error));
  EXPECT_EQ(in_answer.sub, "b");
}

TEST(HubCredentialsKeys, NameTheirFieldsExactly) {
  // `{}` is a value no credentials field accepts: a key naming a field fails on it, any other is skipped.
  const std::vector<std::pair<std::string, bool>> credentials_keys{
      {"authorizedAt", true}, {"advertised_hosts", true}, {"envelope", true},
      {"authorized_at", false}, {"Version", false},        {"advertised_hosts ", false},
  };
  for (const auto& [key, names_a_field] : credentials_keys) {
    // The tested key goes first and a complete set of members follows, so an unknown key leaves a
    // document that reads. `envelope` does accept an object but fails on the empty one for want of
    // `token_type`; the other two fail on the type.
    const std::string read = outcome(credentials_text(R"(")" + key + R"(":{},)" + full_members()));
    if (names_a_field) {
      EXPECT_NE(read, "ok") << key;
    } else {
      EXPECT_EQ(read, "ok") << key;
    }
  }
  // Every key of the hub's self-description takes null, so a key naming a field is a duplicate the second time.
  const std::vector<std::pair<std::string, bool>> self_keys{
      {"deployment_name", true}, {"hub", true}, {"sub", true}, {"hub_keys_url", true}, {"hubs", false}, {"Sub", false},
  };
  for (const auto& [key, names_a_field] : self_keys) {
    HubSelf self;
    ReadingError error;
    // For `hub` this builds `{"hub":null,"hub":null}`. The same text with `hubs` reads, since an
    // unknown key may repeat.
    const std::string text = R"({")" + key + R"(":null,")" + key + R"(":null})";
    const bool ok = read_json_document(text, self, error, read_nested<HubSelf>);
    EXPECT_EQ(ok, !names_a_field) << key;
    if (names_a_field) {
      EXPECT_EQ(error.message, "duplicate field `" + key + "`");
    }
  }
}

TEST(HubCredentialsKeys, EachKeyNamesItsOwnField) {
  // Key and enumerator are spelt alike except for `authorizedAt`, whose enumerator is
  // authorized_at. That spelling used as a key must therefore give none.
  const std::vector<std::pair<std::string, HubCredentialsField>> table{
      {"version", HubCredentialsField::version},
      {"server", HubCredentialsField::server},
      {"identifier", HubCredentialsField::identifier},
      {"authorizedAt", HubCredentialsField::authorized_at},
      {"issuer", HubCredentialsField::issuer},
      {"envelope", HubCredentialsField::envelope},
      {"advertised_hosts", HubCredentialsField::advertised_hosts},
      {"authorized_at", HubCredentialsField::none},
      {"advertisedHosts", HubCredentialsField::none},
      {"Server", HubCredentialsField::none},
      {"", HubCredentialsField::none},
  };
  for (const auto& [key, field] : table) EXPECT_EQ(hub_credentials_field_from_str(key), field) << key;
}

TEST(HostCategoryNames, NameEachKindAndRefuseAnyOtherText) {
  const std::vector<std::pair<std::string, HostCategory>> kinds{
      {"loopback", HostCategory::Loopback},       {"private", HostCategory::Private},
      {"mesh", HostCategory::Mesh},               {"other-mesh", HostCategory::OtherMesh},
      {"public", HostCategory::Public},           {"virtual", HostCategory::Virtual},
      {"link-local", HostCategory::LinkLocal},    {"mdns-name", HostCategory::MdnsName},
      {"bare-hostname", HostCategory::BareHostname}, {"fqdn", HostCategory::Fqdn},
      {"verified-fqdn", HostCategory::VerifiedFqdn},
  };
  for (const auto& [text, kind] : kinds) {
    // Starts from a value other than the expected one, so the check below fails if nothing is
    // assigned. Loopback is the usual start, and its own row needs Private instead.
    HostCategory read = kind == HostCategory::Loopback ? HostCategory::Private : HostCategory::Loopback;
    std::string message;
    EXPECT_TRUE(host_category_from_name(text, read, message)) << text;
    EXPECT_EQ(read, kind) << text;
  }
  const std::string expected =
      ", expected one of `loopback`, `private`, `mesh`, `other-mesh`, `public`, `virtual`, `link-local`, "
      "`mdns-name`, `bare-hostname`, `fqdn`, `verified-fqdn`";
  // Matching is exact: a capital, an underscore in place of a hyphen or a trailing space makes a
  // different name.
  for (const std::string text : {"Loopback", "link_local", "fqdn ", ""}) {
    // A refusal fills the message and leaves the output as it was, so this must still be Mesh
    // after the call.
    HostCategory read = HostCategory::Mesh;
    std::string message;
    EXPECT_FALSE(host_category_from_name(text, read, message)) << text;
    EXPECT_EQ(message, "unknown variant `" + text + "`" + expected);
    EXPECT_EQ(read, HostCategory::Mesh) << "left alone";
  }
}

// Builds the one record that the golden text and the read-back are checked against. It mixes
// filled and empty members: hub_keys_url, expires_in and scope stay unset, and the two `extra`
// keys are given out of order. A change here has to be matched in the golden file.
HubCredentials sample_credentials() {
  HubCredentials credentials;
  credentials.version = 1;
  credentials.server = "https://coord.example.org";
  credentials.identifier = "lab-hub";
  credentials.authorized_at = "2026-12-01T10:00:00Z";
  credentials.issuer = "https://coord.example.org/o";
  // A reference, so the lines below fill the envelope inside `credentials` and not a copy.
  HubEnvelope& envelope = credentials.envelope;
  envelope.token_type = "Bearer";
  envelope.access_token = "access";
  envelope.refresh_token = "refresh";
  envelope.client_id = "hub-client";
  HubSelf self;
  self.deployment_name = "Lab";
  self.alias = nlohmann::json::parse(R"({"b":[1,2.5],"a":"x"})");
  self.jwks_url = "https://coord.example.org/jwks";
  self.sub = "42";
  self.organization = "lab";
  self.hub = "7";
  // This copies `self`, so its fields have to be set before this line.
  envelope.self = self;
  envelope.mesh.ionscale_auth_key = "mesh-key";
  envelope.auth = HubMeshGrant{"https://coord.example.org/auth-jwks", std::nullopt, std::nullopt};
  envelope.instances = {{"pimsel", {{"client_id", "p"}}}};
  envelope.extra = {{"zz_later", {1, "two", nullptr}}, {"aa_first", true}};
  credentials.advertised_hosts = {{"192.168.1.20", HostCategory::Private}, {"hub.example.org", HostCategory::Fqdn}};
  return credentials;
}

TEST(HubCredentialsWriter, WritesTheGoldenTextAndReadsItBack) {
  const HubCredentials credentials = sample_credentials();
  const std::string text = json_document_text(write_hub_credentials_json(credentials));
  // The comparison is byte for byte, so indentation, key order and the ending of the file count
  // too.
  EXPECT_EQ(text, file_text(std::string(ZIMBREL_TEST_DATA) + "/json/hub_credentials.json"));
  const auto back = parse_hub_credentials(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Comparing whole records shows a member that is lost or changed between writer and reader, even
  // where the golden text agrees with the writer.
  EXPECT_EQ(*back, credentials);
}

TEST(HubCredentialsWriter, WritesAbsentMembersAsTheFileKeepsThem) {
  HubCredentials bare;
  bare.envelope.token_type = "B";
  // Absent members take two forms. refresh_token, expires_in, scope and two of the mesh fields are
  // written as null; issuer, self, auth and the third mesh field are left out altogether. Empty
  // maps and lists are still written, as `{}` and `[]`, except `extra`, which adds no key when it
  // is empty.
  EXPECT_EQ(render_compact_json(write_hub_credentials_json(bare)),
            R"({"version":0,"server":"","identifier":"","authorizedAt":"","envelope":{"token_type":"B",)"
            R"("access_token":"","refresh_token":null,"expires_in":null,"scope":null,"client_id":"",)"
            R"("mesh":{"ionscale_auth_key":null,"ionscale_coord_url":null},"instances":{},"clients":{}},)"
            R"("advertised_hosts":[]})");
  HubSelf self;
  self.hub_keys_url = "k";
  // The first three keys are written even when unset. hub_keys_url and the fields after it appear
  // only when they hold a value.
  EXPECT_EQ(render_compact_json(write_hub_self_json(self)),
            R"({"deployment_name":null,"alias":null,"jwks_url":null,"hub_keys_url":"k"})");
  // A number read into a lenient field is written back as text.
  HubSelf numbered;
  ReadingError error;
  ASSERT_TRUE(read_json_document(R"({"sub":42})", numbered, error, read_nested<HubSelf>));
  EXPECT_EQ(render_compact_json(write_hub_self_json(numbered)),
            R"({"deployment_name":null,"alias":null,"jwks_url":null,"sub":"42"})");
}

}  // namespace
}  // namespace zimbrel::records
