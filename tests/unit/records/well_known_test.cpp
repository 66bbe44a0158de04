/*
 * Checks how a well-known document is read from JSON into declared optional texts, with unknown
 * keys set aside in `extra`. The read helper runs the reader and folds its outcome into one Read
 * value, which the tests check for success before they look at the document. Key lookup is also
 * tested on its own, in a form that borrows the key and one that copies it. Much of the rest fixes
 * the handling of one field that has two spellings, and the exact wording and column of refusals.
 */
#include "records/well_known.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zimbrel::records {
namespace {

struct Read {
  bool ok = false;
  // Looked at only after ok has been asserted; on failure the tests go by error.
  WellKnownPlenn document;
  std::string error;
};

Read read(const std::string& text) {
  Read out;
  ReadingError error;
  out.ok = read_json_document(text, out.document, error,
                              [](JsonReader& reader, WellKnownPlenn& document) {
                                return read_well_known_json(reader, document);
                              });
  // Stays empty on success, so a comparison with an expected refusal also fails when the text was
  // accepted.
  if (!out.ok) out.error = error.to_string();
  return out;
}

TEST(WellKnownReader, ReadsTheTenTextsAndSetsOtherKeysAside) {
  const Read empty = read("{}");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.document, WellKnownPlenn{});

  const Read some = read(R"({"token_endpoint":"https://c/o/token/","jwks_uri":null,"hub_configured":"true"})"
                         "\n");
  ASSERT_TRUE(some.ok) << some.error;
  EXPECT_EQ(some.document.token_endpoint, "https://c/o/token/");
  EXPECT_EQ(some.document.jwks_uri, std::nullopt);
  EXPECT_EQ(some.document.hub_configured, "true");
  EXPECT_EQ(some.document.name, std::nullopt);

  const Read extra =
      read(R"({"zeta":1,"hub_health_endpoint":[{"a":1}],"alpha":"x","Name":"n","once":1,"once":2,"tok\u0065n_endpoint":"t"})");
  ASSERT_TRUE(extra.ok) << extra.error;
  std::vector<std::string> keys;
  for (const auto& [key, value] : extra.document.extra) keys.push_back(key);
  // The keys come out in byte order and not as given, so the capital N stands before the small
  // letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "alpha", "hub_health_endpoint", "once", "zeta"}));
  EXPECT_EQ(extra.document.extra.at("once"), 2);
  EXPECT_EQ(extra.document.name, std::nullopt);
  EXPECT_EQ(extra.document.token_endpoint, "t") << "a key written with an escape names its field";
  EXPECT_EQ(extra.document.extra_text("alpha"), "x");
  EXPECT_EQ(extra.document.extra_text("hub_health_endpoint"), std::nullopt) << "not a string: absent";
  EXPECT_EQ(extra.document.extra_text("missing"), std::nullopt);
}

TEST(WellKnownReader, KeyNineIsReadUnderBothSpellings) {
  struct Case {
    std::string text;
    std::optional<std::string> configured;
  };
  // Given alone, either spelling fills the same field, and null under the short one leaves it
  // absent. In no case does the key also turn up in extra.
  const Case cases[] = {
      {R"({"hub_configured":"yes"})", "yes"},
      {R"({"hub_configure":"yes"})", "yes"},
      {R"({"hub_configure":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Read r = read(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(r.document.hub_configured, c.configured) << c.text;
    EXPECT_TRUE(r.document.extra.empty()) << c.text << ": not set aside";
  }
  const Read wrong = read(R"({"hub_configure":true})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "invalid type: boolean `true`, expected a string at line 1 column 21");
}

TEST(WellKnownReader, BothSpellingsOfKeyNineTakeHubConfigureAndKeepTheOther) {
  struct Case {
    std::string text;
    std::optional<std::string> configured;
    // A JSON value and not a text, so that a null that was set aside can be told from a missing
    // entry.
    nlohmann::json kept;
  };
  // `hub_configure` decides the field in either order, and the value of `hub_configured` moves to
  // extra under its own key. This holds even when `hub_configure` is null: the fourth row leaves
  // the field absent although `b` was at hand.
  const Case cases[] = {
      {R"({"hub_configure":"a","hub_configured":"b"})", "a", "b"},
      {R"({"hub_configured":"b","hub_configure":"a"})", "a", "b"},
      {R"({"hub_configured":null,"hub_configure":"a"})", "a", nullptr},
      {R"({"hub_configure":null,"hub_configured":"b"})", std::nullopt, "b"},
      {R"({"h\u0075b_configured":"b","hub_configure":"a"})", "a", "b"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(r.document.hub_configured, c.configured) << c.text;
    ASSERT_EQ(r.document.extra.size(), 1u) << c.text;
    EXPECT_EQ(r.document.extra.at("hub_configured"), c.kept) << c.text;
  }

  // One spelling given twice is still refused, whichever spelling and whatever came between.
  const std::pair<std::string, std::string> repeated[] = {
      {R"({"hub_configure":"a","hub_configure":"b"})", "duplicate field `hub_configure` at line 1 column 36"},
      {R"({"hub_configured":"a","hub_configure":"x","hub_configured":"b"})",
       "duplicate field `hub_configured` at line 1 column 58"},
  };
  for (const auto& [text, error] : repeated) {
    const Read r = read(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(r.error, error);
  }
  const Read wrong = read(R"({"hub_configured":"b","hub_configure":true})");
  EXPECT_FALSE(wrong.ok) << "the second spelling's value is read as a text too";

  // An escaped key that names no field is stored decoded, as the UTF-8 bytes of its letters.
  const Read escaped = read(R"({"caf\u00e9":1,"h\u0075b_configure":"x"})");
  ASSERT_TRUE(escaped.ok) << escaped.error;
  EXPECT_EQ(escaped.document.hub_configured, "x");
  EXPECT_EQ(escaped.document.extra.count("caf\xc3\xa9"), 1u);
}

TEST(WellKnownKeys, BorrowedAndCopiedKeysNameTheSameFields) {
  // nullopt marks a key that names no field; both lookups must then give the key itself back.
  const std::vector<std::pair<std::string, std::optional<WellKnownField>>> table{
      {"name", WellKnownField::name},
      {"base_url", WellKnownField::base_url},
      {"jwks_uri", WellKnownField::jwks_uri},
      {"hub_configured", WellKnownField::hub_configured},
      {"hub_configure", WellKnownField::hub_configured},
      {"device_authorization_endpoint", WellKnownField::device_authorization_endpoint},
      {"hub_configuredd", std::nullopt},
      {"Token_endpoint", std::nullopt},
      {"hub_health_endpoint", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, field] : table) {
    const WellKnownKey borrowed = wellknown_field_from_str(key);
    const WellKnownKeyCopy copied = wellknown_field_from_bytes(key);
    if (field) {
      EXPECT_EQ(borrowed, WellKnownKey{*field}) << key;
      EXPECT_EQ(copied, WellKnownKeyCopy{*field}) << key;
    } else {
      const auto* view = std::get_if<std::string_view>(&borrowed);
      ASSERT_NE(view, nullptr) << key;
      // Comparing addresses shows that no copy was made, so the result may be used only while the
      // key's own text lives.
      EXPECT_EQ(view->data(), key.data()) << key << ": refers to the text it was given";
      EXPECT_EQ(copied, WellKnownKeyCopy{key}) << key;
    }
  }
  // Bytes that are not UTF-8 name no field and come back as they were.
  const std::string bytes = "name\xff\xfe";
  EXPECT_EQ(wellknown_field_from_bytes(bytes), WellKnownKeyCopy{bytes});
  // The explicit length of 5 keeps the NUL in the view. Without it the view would end after four
  // characters and match the field `name`.
  EXPECT_EQ(wellknown_field_from_bytes(std::string_view("name\0", 5)), WellKnownKeyCopy{std::string("name\0", 5)});
}

TEST(WellKnownReader, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is the last character read when the fault was found. `{"hub_configured":` takes 18
  // characters and `true` ends at 22, while `[]` is refused before its bracket is consumed, hence
  // column 0. A repeated key is refused even though its first value was null.
  const Case cases[] = {
      {R"({"hub_configured":true})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"version":2})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"issuer":null,"issuer":"x"})", "duplicate field `issuer` at line 1 column 23"},
      {"[]", "invalid type: sequence, expected struct WellKnownPlenn at line 1 column 0"},
      {"null", "invalid type: null, expected struct WellKnownPlenn at line 1 column 4"},
      {R"("doc")", "invalid type: string \"doc\", expected struct WellKnownPlenn at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

TEST(WellKnownKeys, NameTheirFieldsExactly) {
  // Every declared key takes null, so the second of two names a field already seen; any other key
  // is set aside, the later value kept.
  const std::vector<std::pair<std::string, bool>> table{
      {"name", true},  {"token_endpoint", true}, {"hub_configured", true}, {"device_authorization_endpoint", true},
      {"token-endpoint", false}, {"Name", false}, {"name ", false},
  };
  for (const auto& [key, names_a_field] : table) {
    const Read twice = read(R"({")" + key + R"(":null,")" + key + R"(":null})");
    if (names_a_field) {
      EXPECT_FALSE(twice.ok) << key;
      // rfind from position 0 tests for a prefix; the rest of the message holds a column that
      // changes with the key's length.
      EXPECT_EQ(twice.error.rfind("duplicate field `" + key + "`", 0), 0u) << twice.error;
    } else {
      ASSERT_TRUE(twice.ok) << key << ": " << twice.error;
      EXPECT_EQ(twice.document.extra.count(key), 1u) << key;
    }
  }
}

}  // namespace
}  // namespace zimbrel::records
