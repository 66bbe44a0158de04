#include "core/report/report_mask.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<RedactionValue>;

Values collect_yaml(const std::string& text) {
  RedactionSet set;
  const auto document = records::parse_yaml(text);
  EXPECT_TRUE(document.has_value()) << text;
  if (document) collect_secret_values(ScannedNode::from_yaml(*document), "", set);
  return {set.begin(), set.end()};
}

TEST(ReportMaskKeys, SensitiveWordsAnywhereInAnyCase) {
  for (const char* key : {"password", "DB_PASSWORD", "clientSecret", "refresh_token", "TS_AUTH_KEY", "access_key_id",
                          "private_key", "Credentials", "passphrase", "salt", "FERNET_KEYS", "api-Token-v2"})
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  for (const char* key : {"", "pass", "passwd", "user", "image", "host", "auth", "key", "access"})
    EXPECT_FALSE(is_sensitive_key(key)) << key;
}

TEST(ReportMaskCollect, ValuesUnderSensitiveKeysAndSecretLookingStrings) {
  const Values found = collect_yaml(
      "db:\n"
      "  password: hunter22\n"
      "  user: molvane\n"
      "  short_password: abc\n"
      "  token: None\n"
      "  other_token: auto\n"
      "  plain_secret: 12345\n"
      "secrets:\n"
      "  nested: deepvalue\n"
      "  list: [first-item, x]\n"
      "  inner_token: innervalue\n"
      "  box:\n"
      "    still: boxvalue\n"
      "image: Ab3defghijklmnopqrst\n"
      "letters: Abcdefghijklmnopqrstu\n"
      "dashed: Ab3defghij-lmnopqrst\n"
      "short: Ab3defghijklmnopqrs\n"
      "numbers: 12345678901234567890\n"
      "quoted_numbers: '12345678901234567890a'\n"
      "top: [Zz9zzzzzzzzzzzzzzzzz]\n");
  const Values expected = {
      {"image", "Ab3defghijklmnopqrst"},
      {"inner_token", "innervalue"},
      {"password", "hunter22"},
      {"quoted_numbers", "12345678901234567890a"},
      {"secrets", "boxvalue"},
      {"secrets", "deepvalue"},
      {"secrets", "first-item"},
      {"top", "Zz9zzzzzzzzzzzzzzzzz"},
  };
  EXPECT_EQ(found, expected);
}

TEST(ReportMaskCollect, TopLevelValuesAreLabelledValueAndPairsAreHeldOnce) {
  RedactionSet set;
  collect_secret_values(ScannedNode::from_json(nlohmann::json::parse(
                            R"(["Q1w2e3r4t5y6u7i8o9p0", {"a": ["Q1w2e3r4t5y6u7i8o9p0"]}, 12, true, null,
                                "Q1w2e3r4t5y6u7i8o9p0"])")),
                        "", set);
  EXPECT_EQ(Values(set.begin(), set.end()),
            (Values{{"a", "Q1w2e3r4t5y6u7i8o9p0"}, {"value", "Q1w2e3r4t5y6u7i8o9p0"}}));
}

TEST(ReportMaskCollect, QuotesAreStrippedBeforeTheLengthTest) {
  RedactionSet set;
  add_redaction_value("A", "\"quoted-value\"", set);
  add_redaction_value("B", "'abc'", set);
  add_redaction_value("C", "\"'abcd'\"", set);
  EXPECT_EQ(Values(set.begin(), set.end()), (Values{{"A", "quoted-value"}, {"C", "abcd"}}));
}

class ReportMaskGather : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-mask-XXXXXX").string();
    folder_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void put(const fs::path& name, const std::string& text) {
    fs::create_directories((folder_ / name).parent_path());
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  fs::path folder_;
};

TEST_F(ReportMaskGather, ReadsEveryKindOfFileAndSkipsBrokenOnes) {
  put("hub_config.yaml", "config:\n  db:\n    password: profile-pass\n");
  put("docker-compose.yaml", "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: compose-pass\n");
  put("docker-compose.yml", "x: [unclosed\n");
  put("configs/ostel.yaml", "secret: ostel-secret\n");
  put("configs/skip.YAML", "secret: wrong-extension\n");
  put("configs/notes.txt", "secret: not-yaml\n");
  put("configs/bad.yml", "secret: \xff\xfe invalid\n");
  put("hub_credentials.json", R"({"hub": {"refresh_token": "refresh-value"}, "id": 4})");
  put("reporter.json", "{ not json");
  put("secrets/access.json", R"({"access_key": "json-access"})");
  put("mesh.env", "TS_AUTHKEY=\"tskey-auth-1\"\r\n# comment\nSHORT='ab'\n  HOSTNAME = lab-hub \nnoequals\n");
  put("secrets/db_password", "  file-secret\n");
  fs::create_directories(folder_ / "secrets" / "folder");

  const Values found = gather_redaction_values(folder_);
  const Values expected = {
      {"HOSTNAME", "lab-hub"},
      {"POSTGRES_PASSWORD", "compose-pass"},
      {"TS_AUTHKEY", "tskey-auth-1"},
      {"access_key", "json-access"},
      {"password", "profile-pass"},
      {"refresh_token", "refresh-value"},
      {"secret", "ostel-secret"},
      {"secrets/access.json", R"({"access_key": "json-access"})"},
      {"secrets/db_password", "file-secret"},
  };
  EXPECT_EQ(found, expected);
}

// Files of 200,000 nested brackets are refused by the readers' depth limit instead of overflowing
// the stack; what the other files hold is still gathered.
TEST_F(ReportMaskGather, DeeplyNestedFilesAreSkippedAndTheRestIsStillGathered) {
  constexpr std::size_t kDepth = 200'000;
  std::string nested_objects;
  for (std::size_t i = 0; i < kDepth; ++i) nested_objects += R"({"token":)";
  nested_objects += R"("deep-token")";
  nested_objects += std::string(kDepth, '}');
  put("reporter.json", std::string(kDepth, '[') + std::string(kDepth, ']'));
  put("hub_credentials.json", nested_objects);
  put("secrets/access.json", std::string(kDepth, '['));
  put("configs/deep.yaml", std::string(kDepth, '[') + std::string(kDepth, ']') + "\n");
  put("hub_config.yaml", "config:\n  db:\n    password: profile-pass\n");

  const Values found = gather_redaction_values(folder_);
  EXPECT_NE(std::find(found.begin(), found.end(), RedactionValue{"password", "profile-pass"}), found.end());
  for (const auto& value : found) EXPECT_NE(value.value, "deep-token") << "a nested value was read";
  EXPECT_EQ(redact_text("pw=profile-pass", found).text, "pw=[redacted: password]");
}

TEST_F(ReportMaskGather, AnEmptyOrMissingFolderHoldsNothing) {
  EXPECT_TRUE(gather_redaction_values(folder_).empty());
  EXPECT_TRUE(gather_redaction_values(folder_ / "missing").empty());
}

TEST(ReportMaskRedact, ReplacesValuesLongestFirstAndShortOnesOnlyAsWholeWords) {
  const Values values = {
      {"short", "pa55word"},
      {"long", "abcdefghijkl"},
      {"inner", "defghijk"},
  };
  const struct {
    std::string text;
    std::string expected;
    std::size_t count;
  } cases[] = {
      {"xxabcdefghijklyy", "xx[redacted: long]yy", 1},
      {"xpa55word pa55wordx 1pa55word", "xpa55word pa55wordx 1pa55word", 0},
      {"is pa55word. and pa55word/x and pa55word", "is [redacted: short]. and [redacted: short]/x and [redacted: short]", 3},
      {"abcdefghijkl defghijk", "[redacted: long] [redacted: inner]", 2},
      {"pa55wordpa55word", "pa55wordpa55word", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const RedactedText result = redact_text(c.text, values);
    EXPECT_EQ(result.text, c.expected) << c.text;
    EXPECT_EQ(result.replaced, c.count) << c.text;
  }
}

TEST(ReportMaskRedact, ValuesInsideUrlsJsonYamlAndEnvironmentLines) {
  const Values values = {{"password", "s3cr3t-Pa55"}, {"TS_AUTHKEY", "tskey-auth-k1"}};
  const std::string text =
      "url=postgres://molvane:s3cr3t-Pa55@db:5432/app\n"
      "{\"password\":\"s3cr3t-Pa55\"}\n"
      "password: 's3cr3t-Pa55'\n"
      "TS_AUTHKEY=tskey-auth-k1\n";
  const RedactedText result = redact_text(text, values);
  EXPECT_EQ(result.text,
            "url=postgres://molvane:[redacted: password]@db:5432/app\n"
            "{\"password\":\"[redacted: password]\"}\n"
            "password: '[redacted: password]'\n"
            "TS_AUTHKEY=[redacted: TS_AUTHKEY]\n");
  EXPECT_EQ(result.replaced, 4u);
}

TEST(ReportMaskRedact, PrivateKeysAndTokenShapedWords) {
  const std::string base64 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  ASSERT_EQ(base64.size(), 64u);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const RedactedText result = redact_text(
      "key: -----BEGIN PRIVATE KEY-----\n" + base64 + "\n-----END PRIVATE KEY-----\n"
      "got {\"t\": \"" + jwt + "\", \"n\": 1}\n"
      "abcdefghijklmnopqrstuvwxyz0123456789abcd\n"
      "eyJa.b!c.d\r\n"
      "last (" + base64 + ")",
      {});
  EXPECT_EQ(result.text,
            "key: [redacted: private key]\n"
            "[redacted: token]\n"
            "-----END PRIVATE KEY-----\n"
            "got {\"t\": \"[redacted: token]\", \"n\": 1}\n"
            "abcdefghijklmnopqrstuvwxyz0123456789abcd\n"
            "eyJa.b!c.d\r\n"
            "last [redacted: token])");
  EXPECT_EQ(result.replaced, 4u);
}

TEST(ReportMaskRedact, UnicodeSpaceSeparatesWords) {
  const std::string token = "Aa1" + std::string(40, 'x');
  const RedactedText result = redact_text("a\u00a0" + token + "\u2003b", {});
  EXPECT_EQ(result.text, "a\u00a0[redacted: token]\u2003b");
  EXPECT_EQ(result.replaced, 1u);
}

}  // namespace
}  // namespace zimbrel::core
