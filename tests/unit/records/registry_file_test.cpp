#include "records/registry_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/json_documents.hpp"
#include "records/json_output.hpp"

namespace zimbrel::records {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

RegistryFile sample_registry() {
  RegistryFile file;
  file.version = 1;
  file.device_id = "dev-7f3a";
  file.deployments.push_back(DeploymentRecord{"a1b2", "home", "/srv/zimbrel/home", "hub", "home",
                                              "2026-01-02T03:04:05Z", "2026-01-03T00:00:00Z",
                                              "https://coord.example.net", "home-hub"});
  file.deployments.push_back(DeploymentRecord{"c3d4", "plugins", "/srv/zimbrel/\xC3\xA9mile \"quoted\"\\tab\t", "engine",
                                              "plugins", "2026-01-02T03:04:06Z", std::nullopt, std::nullopt,
                                              std::nullopt});
  return file;
}

TEST(RegistryFile, PrettyFormMatchesTheGoldenText) {
  EXPECT_EQ(json_document_text(write_registry_file_json(sample_registry())),
            read_file(std::string(ZIMBREL_TEST_DATA) + "/json/registry_pretty.json"));
}

TEST(RegistryFile, RoundTripsThroughItsText) {
  const RegistryFile file = sample_registry();
  const auto read = parse_registry_file(json_document_text(write_registry_file_json(file)));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, file);

  const RegistryFile empty{0, "", {}};
  EXPECT_EQ(render_pretty_json(write_registry_file_json(empty)), "{\n  \"version\": 0,\n  \"deviceId\": \"\",\n  \"deployments\": []\n}");
  EXPECT_EQ(parse_registry_file(render_pretty_json(write_registry_file_json(empty))).value(), empty);
}

TEST(DeploymentRecord, RoundTripsEveryPresenceOfItsOptionalTexts) {
  const DeploymentRecord base{"i", "n", "/p", "coord", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  std::vector<DeploymentRecord> records;
  for (int mask = 0; mask < 8; ++mask) {
    DeploymentRecord record = base;
    if (mask & 1) record.last_generated_at = "";
    if (mask & 2) record.coord_server = "https://c";
    if (mask & 4) record.identifier = "x";
    records.push_back(record);
  }
  for (const auto& record : records) {
    const std::string text = render_compact_json(write_deployment_record_json(record));
    DeploymentRecord back;
    ReadingError error;
    ASSERT_TRUE(read_json_document(text, back, error, read_deployment_record_json)) << error.to_string();
    EXPECT_EQ(back, record) << text;
  }
}

TEST(DeploymentRecord, LeavesOutAbsentTexts) {
  const DeploymentRecord record{"i", "n", "/p", "hub", "p", "t", std::nullopt, "https://c", std::nullopt};
  EXPECT_EQ(render_compact_json(write_deployment_record_json(record)),
            R"({"id":"i","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t","coordServer":"https://c"})");
}

TEST(DeploymentRecord, ListDocumentPrintsEmptyAndFullLists) {
  EXPECT_EQ(json_document_text(write_deployment_list_json({})), "[]\n");
  const DeploymentRecord record{"i", "n", "/p", "hub", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<DeploymentRecord> one{record};
  const std::string text = json_document_text(write_deployment_list_json(one));
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"path\": \"/p\",\n    \"kind\": \"hub\",\n"
            "    \"project\": \"p\",\n    \"createdAt\": \"t\"\n  }\n]\n");
}

TEST(DeploymentRecord, ReadsEveryKindAndOptionalTextAsGiven) {
  const auto file = parse_registry_file(
      R"({"deployments":[{"id":"i","name":"n","path":"p","kind":"robot","project":"p","createdAt":"t","coordServer":null,"extra":{"a":[1]}},)"
      R"(["a","b","c","engine","e","f",null,"s",null]],"version":255,"deviceId":"d"})");
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->version, 255);
  ASSERT_EQ(file->deployments.size(), 2u);
  EXPECT_EQ(file->deployments[0].kind, "robot");
  EXPECT_EQ(file->deployments[0].coord_server, std::nullopt);
  EXPECT_EQ(file->deployments[0].last_generated_at, std::nullopt);
  EXPECT_EQ(file->deployments[1].kind, "engine");
  EXPECT_EQ(file->deployments[1].coord_server, "s");
  EXPECT_EQ(file->deployments[1].identifier, std::nullopt);
}

TEST(DeploymentRecord, NamesItsFieldsExactly) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> table{
      {"id", 0},          {"name", 1},         {"path", 2}, {"kind", 3}, {"project", 4}, {"createdAt", 5},
      {"lastGeneratedAt", 6}, {"coordServer", 7}, {"identifier", 8}, {"ID", std::nullopt},
      {"created_at", std::nullopt}, {"", std::nullopt}, {"identifiers", std::nullopt},
  };
  for (const auto& [key, field] : table) EXPECT_EQ(identify_deployment_record_field(key), field) << key;
}

TEST(JsonOutput, WritesTextThatIsNotUtf8WithReplacements) {
  const DeploymentRecord record{"i", "n", "/home/\xFF\xFE", "hub", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  std::string text;
  ASSERT_NO_THROW(text = render_compact_json(write_deployment_record_json(record)));
  EXPECT_NE(text.find("\"/home/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(JsonOutput, PrintsADocumentWithOneLineFeed) {
  std::ostringstream out;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["b"] = nlohmann::ordered_json::array();
  document["a"] = nlohmann::ordered_json::object();
  document["c"] = "\x1f\xC3\xA9/";
  ASSERT_TRUE(print_json_document(document, out).has_value());
  EXPECT_EQ(out.str(), "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": \"\\u001f\xC3\xA9/\"\n}\n");
  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_FALSE(print_json_document(document, failed).has_value());
}

}  // namespace
}  // namespace zimbrel::records
