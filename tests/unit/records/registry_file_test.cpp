/*
 * Checks that registry documents are written byte for byte as expected and that two ways of
 * reading them agree. sample_registry is compared with a golden file, both through the JSON
 * library's tree and through the direct text writer. awkward_texts feeds records_of, whose records
 * go through the direct writers and are set beside the library's rendering of the same data. For
 * reading, scan collects what the record-by-record reader hands over, and the tests compare that
 * with the whole file from parse_registry_file, errors included.
 */
#include "records/registry_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "records/json_documents.hpp"
#include "records/json_output.hpp"
#include "records/json_text.hpp"
#include "support/files.hpp"
#include "support/registry_json.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::records {
namespace {

using testing::file_text;

// The first record carries three optional texts and the second none, while the second's path needs
// escaping for its quotes, backslash and tab. The values are tied to registry_pretty.json: a
// change here needs the same change there, or both golden comparisons fail.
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
  EXPECT_EQ(json_document_text(testing::registry_file_json(sample_registry())),
            file_text(std::string(ZIMBREL_TEST_DATA) + "/json/registry_pretty.json"));
}

TEST(RegistryFile, RoundTripsThroughItsText) {
  const RegistryFile file = sample_registry();
  const auto read = parse_registry_file(json_document_text(testing::registry_file_json(file)));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, file);

  const RegistryFile empty{0, "", {}};
  // render_pretty_json adds no final line feed, unlike json_document_text, and the reader takes
  // the text either way.
  EXPECT_EQ(render_pretty_json(testing::registry_file_json(empty)), "{\n  \"version\": 0,\n  \"deviceId\": \"\",\n  \"deployments\": []\n}");
  EXPECT_EQ(parse_registry_file(render_pretty_json(testing::registry_file_json(empty))).value(), empty);
}

TEST(DeploymentRecord, RoundTripsEveryPresenceOfItsOptionalTexts) {
  const DeploymentRecord base{"i", "n", "/p", "coord", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  std::vector<DeploymentRecord> records;
  // Each bit of mask turns on one optional text, so the eight records cover each combination. Mask
  // 5, for instance, sets last_generated_at and identifier and leaves coord_server absent.
  for (int mask = 0; mask < 8; ++mask) {
    DeploymentRecord record = base;
    // Present but empty, which must not come back as absent.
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
  // An absent text drops its key altogether and is not written as null, so coordServer follows
  // createdAt directly.
  const DeploymentRecord record{"i", "n", "/p", "hub", "p", "t", std::nullopt, "https://c", std::nullopt};
  EXPECT_EQ(render_compact_json(write_deployment_record_json(record)),
            R"({"id":"i","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t","coordServer":"https://c"})");
}

TEST(DeploymentRecord, ListDocumentPrintsEmptyAndFullLists) {
  EXPECT_EQ(json_document_text(testing::deployment_list_json({})), "[]\n");
  const DeploymentRecord record{"i", "n", "/p", "hub", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<DeploymentRecord> one{record};
  const std::string text = json_document_text(testing::deployment_list_json(one));
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"path\": \"/p\",\n    \"kind\": \"hub\",\n"
            "    \"project\": \"p\",\n    \"createdAt\": \"t\"\n  }\n]\n");
}

TEST(DeploymentRecord, ReadsEveryKindAndOptionalTextAsGiven) {
  // A record may be an object or an array whose places follow the declared order: in the second
  // record place seven, lastGeneratedAt, is null and place eight, coordServer, is `s`. An unknown
  // key such as `extra` is passed over with its nested value, and kind is kept as plain text, so
  // `robot` is accepted.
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

TEST(JsonOutput, WritesTextThatIsNotUtf8WithReplacements) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own U+FFFD, the bytes EF BF BD.
  // The library's default strict dump throws on such text, which is what the no-throw check guards
  // against.
  const DeploymentRecord record{"i", "n", "/home/\xFF\xFE", "hub", "p", "t", std::nullopt, std::nullopt, std::nullopt};
  std::string text;
  ASSERT_NO_THROW(text = render_compact_json(write_deployment_record_json(record)));
  EXPECT_NE(text.find("\"/home/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(JsonOutput, PrintsADocumentWithOneLineFeed) {
  std::ostringstream out;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // `b` goes in before `a` and must come out first: ordered_json keeps insertion order, where the
  // plain json type sorts its keys.
  document["b"] = nlohmann::ordered_json::array();
  document["a"] = nlohmann::ordered_json::object();
  document["c"] = "\x1f\xC3\xA9/";
  ASSERT_TRUE(print_json_document(document, out).has_value());
  EXPECT_EQ(out.str(), "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": \"\\u001f\xC3\xA9/\"\n}\n");
  std::ostringstream failed;
  // With badbit set the stream takes no output, and the printer must report that as a failure.
  failed.setstate(std::ios::badbit);
  EXPECT_FALSE(print_json_document(document, failed).has_value());
}

}  // namespace
}  // namespace zimbrel::records

namespace zimbrel::records {
namespace {

// Texts that the direct writers must escape exactly as the JSON library does.
const std::vector<std::string>& awkward_texts() {
  // Static, so the reference handed out stays valid. The text with an inner NUL states its length,
  // 10, because construction from the bare literal would stop after `nul`. Some entries put a
  // broken sequence right before an ordinary character, such as a lead byte before a quote: the
  // quote must still be escaped and not swallowed with the broken bytes.
  static const std::vector<std::string> texts{
      "",
      "plain",
      "say \"hi\"",
      "back\\slash\\",
      "C:\\\\share\\\"x\"",
      "/slashes/stay/",
      std::string("nul\0inside", 10),
      "\x01\x02\x07\x0b\x0e\x1f",
      "\b\f\n\r\t",
      "del\x7f",
      "caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\xA8 \xF0\x9F\x90\xB3 \xEF\xBF\xBD",
      "\xFF\xFE",
      "cut \xE2\x82",
      "cut at the end \xF0\x9F\x90",
      "overlong \xC0\xAF \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 max \xF4\x8F\xBF\xBF beyond \xF4\x90\x80\x80",
      "lone \x80 continuation \xBF",
      "bad then quote \xE2\"\x28\xA1\n",
      "\xC3\n\xC3",
  };
  return texts;
}

bool is_utf8(const std::string& text) { return valid_utf8(text) == text; }

TEST(JsonText, AppendsStringsAsTheLibraryRendersThem) {
  for (const auto& text : awkward_texts()) {
    // Starting with a character shows that append_json_string adds to the text and does not
    // replace it.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + render_compact_json(nlohmann::ordered_json(text))) << ::testing::PrintToString(text);
  }
}

// The texts in every field, and every presence of the optional texts.
std::vector<DeploymentRecord> records_of(const std::vector<std::string>& texts) {
  std::vector<DeploymentRecord> records;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    // Pairs each text with the one seven places on, wrapping round: of the 19 awkward texts, index
    // 12 meets index 0. With an empty list the loop body, and so the division, is not reached.
    const auto& u = texts[(i + 7) % texts.size()];
    // Joining t and u puts a sequence cut off at the end of one text directly before another text:
    // index 13 ends in three bytes of a four-byte character and is followed by `plain`.
    DeploymentRecord record{t, u, "/srv/" + t, u, t + u, "2026-01-02T03:04:05Z", std::nullopt, std::nullopt,
                            std::nullopt};
    // The low three bits of i choose the optional texts, so eight consecutive records cover the
    // eight combinations.
    if (i & 1) record.last_generated_at = u;
    if (i & 2) record.coord_server = t;
    if (i & 4) record.identifier = u + t;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<DeploymentRecord> awkward_records() { return records_of(awkward_texts()); }

TEST(DeploymentListText, WritesTheBytesOfTheLibraryRendering) {
  const std::vector<DeploymentRecord> records = awkward_records();
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, records.size()}) {
    const std::span<const DeploymentRecord> some(records.data(), count);
    std::string out;
    DeploymentListText list(out);
    for (const auto& record : some) list.add(record);
    // finish comes after the last add and before out is read. With a count of 0 no add precedes
    // it, and the result must still be a complete empty list.
    list.finish();
    EXPECT_EQ(out, render_pretty_json(testing::deployment_list_json(some))) << count << " records";
  }
  // The strict rendering that `list --json` used gives the same bytes wherever it does not fail.
  std::vector<std::string> utf8;
  for (const auto& text : awkward_texts())
    if (is_utf8(text)) utf8.push_back(text);
  // Guards the filter: if is_utf8 turned down too much, the comparison below would pass on next to
  // nothing. Eleven of the awkward texts are well formed.
  ASSERT_GE(utf8.size(), 10u);
  const std::vector<DeploymentRecord> valid = records_of(utf8);
  std::string out;
  DeploymentListText list(out);
  for (const auto& record : valid) list.add(record);
  list.finish();
  EXPECT_EQ(out, render_pretty_json(testing::deployment_list_json(valid)));
}

TEST(DeploymentListText, WritesTheRegistryFileAsItWasWritten) {
  EXPECT_EQ(registry_file_text(sample_registry()),
            file_text(std::string(ZIMBREL_TEST_DATA) + "/json/registry_pretty.json"));
  for (const RegistryFile& file : {RegistryFile{0, "", {}}, RegistryFile{255, "dev\t\xFF", awkward_records()}})
    EXPECT_EQ(registry_file_text(file), json_document_text(testing::registry_file_json(file)));
}

// What a scan hands over and how it ends, to set beside parse_registry_file.
struct Scanned {
  // Records in the order they were handed over; after a failure, those taken before it remain.
  std::vector<DeploymentRecord> taken;
  RegistryFile head;
  std::optional<ReadingError> error;
};

Scanned scan(std::string_view text) {
  Scanned out;
  // Stores a copy, so whatever later happens to the record passed by reference does not reach the
  // list.
  auto take = [&](DeploymentRecord& record) { out.taken.push_back(record); };
  ReadingError error;
  if (!read_json_document(text, out.head, error, [&](JsonReader& reader, RegistryFile& head) {
        return scan_registry_file_json(reader, head, DeploymentTaker(take));
      }))
    out.error = error;
  return out;
}

TEST(RegistryScan, RefusesAndAcceptsExactlyWhatTheReaderDoes) {
  const std::string a = R"({"id":"a","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t",)"
                        R"("lastGeneratedAt":"l","coordServer":"s","identifier":"x"})";
  const std::string b = R"({"id":"b","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t"})";
  const std::string head = R"({"version":1,"deviceId":"d","deployments":)";
  // No expected outcome stands beside these texts, because parse_registry_file decides it. They
  // vary the key order, the record form, faults after a good record, and the nesting depth. The
  // one cut after 40 characters of b ends just behind `"kind":`, where a value is due.
  const std::vector<std::string> texts{
      head + "[]}",
      head + "[" + a + "," + b + "," + a + "]}",
      head + "[" + a + R"(,["c","n","/p","engine","p","t",null,"s",null],)" + b + "]}",
      R"([7,"d",[)" + b + "]]",
      R"({"deployments":[)" + b + R"(],"extra":{"k":[1,{"z":null}]},"deviceId":"d","version":2})",
      "  " + head + "[" + b + "]}\n\t",
      head + "[" + b + "]} x",
      head + "[" + b + ",]}",
      head + "[" + b + "," + R"({"id":"c"})" + "]}",
      head + "[" + b + "]," + R"("deployments":[]})",
      head + R"({"a":1}})",
      head + "[" + b + ",7]}",
      head + "[" + b + ",null]}",
      head + R"([["c","n"]]})",
      head + R"([["c","n","/p","k","p","t",null,null,null,"x"]]})",
      head + "[" + b.substr(0, 40),
      head + "[" + b + R"(,{"id":"c","id":"d"}]})",
      head + "[" + b + R"(,{"id":5}]})",
      R"({"version":256,"deviceId":"d","deployments":[]})",
      R"({"version":1,"deviceId":"d"})",
      R"({"version":1,"deviceId":"d","deployments":)" + std::string(200'000, '['),
      R"({"version":1,"deviceId":"d","deployments":[)" + std::string(127, '[') + std::string(127, ']') + "]}",
      R"({"x":)" + std::string(200'000, '{'),
      "[" + std::string(200'000, '['),
      head + "[" + b + ",{\"id\":\"\xFF\",\"name\":\"\\u00e9\\ud83d\\udc33\\n\",\"path\":\"p\",\"kind\":\"k\","
                       "\"project\":\"p\",\"createdAt\":\"t\"}]}",
      head + "[" + b + ",{\"id\":\"\\ud800\"}]}",
      "",
      "null",
  };
  for (const auto& text : texts) {
    const std::string shown = text.size() > 120 ? text.substr(0, 120) + "..." : text;
    const auto parsed = parse_registry_file(text);
    const Scanned scanned = scan(text);
    if (parsed) {
      EXPECT_FALSE(scanned.error) << shown << ": " << scanned.error->to_string();
      EXPECT_EQ(scanned.taken, parsed->deployments) << shown;
      EXPECT_EQ(scanned.head.version, parsed->version) << shown;
      EXPECT_EQ(scanned.head.device_id, parsed->device_id) << shown;
    } else {
      ASSERT_TRUE(scanned.error) << shown << " should fail with " << parsed.error().to_string();
      // Records already handed over are not compared here: the scan passes them on before it meets
      // the fault, while the parse returns just the error.
      EXPECT_EQ(*scanned.error, parsed.error()) << shown << ": " << scanned.error->to_string();
    }
  }
}

TEST(RegistryScan, GivesEachRecordOnlyItsOwnOptionalTexts) {
  // The full record comes first: if its optional texts were carried over, `b` would show `l`, `s`
  // and `x`.
  const std::string text =
      R"({"version":1,"deviceId":"d","deployments":[)"
      R"({"id":"a","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t","lastGeneratedAt":"l","coordServer":"s","identifier":"x"},)"
      R"({"id":"b","name":"m","path":"/q","kind":"hub","project":"q","createdAt":"u"},)"
      R"(["c","o","/r","engine","r","v",null,"s2",null]]})";
  const Scanned scanned = scan(text);
  ASSERT_FALSE(scanned.error) << scanned.error->to_string();
  const std::vector<DeploymentRecord> expected{
      {"a", "n", "/p", "hub", "p", "t", "l", "s", "x"},
      {"b", "m", "/q", "hub", "q", "u", std::nullopt, std::nullopt, std::nullopt},
      {"c", "o", "/r", "engine", "r", "v", std::nullopt, "s2", std::nullopt},
  };
  EXPECT_EQ(scanned.taken, expected);
  EXPECT_EQ(parse_registry_file(text)->deployments, expected);
}

// A hub's row keeps its id and folder in the file; a file of the earlier release, without them,
// reads, and so does one with keys this release does not know.
TEST(RegistryFile, KeepsAHubsWhereaboutsAndReadsPastWhatItDoesNotKnow) {
  RegistryFile file = sample_registry();
  file.deployments[0].hub_id = std::string(32, 'a');
  file.deployments[0].device = 2049;
  // The largest 64-bit unsigned value must survive writing and reading; a signed number or a
  // double on the way would change it.
  file.deployments[0].inode = 18446744073709551615u;
  const std::string text = registry_file_text(file);
  // These keys come last in the record, straight before its closing brace, in this fixed order.
  EXPECT_NE(text.find("\"hubId\": \"" + std::string(32, 'a') + "\",\n      \"device\": 2049,\n      \"inode\": "
                      "18446744073709551615\n    }"),
            std::string::npos)
      << text;
  const auto read = parse_registry_file(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, file);
  EXPECT_EQ(scan(text).taken, file.deployments) << "each record its own whereabouts";

  const auto old = parse_registry_file(
      R"({"version":1,"deviceId":"d","deployments":[{"id":"a","name":"n","path":"/p","kind":"hub","project":"p",)"
      R"("createdAt":"t","later":{"x":[1,2]},"hubId":null}]})");
  ASSERT_TRUE(old.has_value()) << old.error().to_string();
  EXPECT_EQ(old->deployments.at(0).hub_id, std::nullopt);
  EXPECT_EQ(old->deployments.at(0).inode, std::nullopt);
  // `list --json` prints the fields of the record as before.
  EXPECT_EQ(render_compact_json(write_deployment_record_json(file.deployments[0])).find("hubId"), std::string::npos);
}

TEST(RegistryScan, RefusesADeeplyNestedFileWithoutCrashing) {
  const std::string head = R"({"version":1,"deviceId":"d","deployments":[)";
  // In the first row the object is level one and `{"x":` takes five characters, so the 127th
  // bracket opens level 128 at column 5 + 127 = 132. In the second, `{"extra":` takes nine
  // characters and the 125th bracket reaches the same level. The last row fails on type before
  // depth matters: its first bracket begins a record in array form, and the second stands where
  // the id must be a text, so the column is still that of the first.
  const std::vector<std::pair<std::string, std::string>> table{
      {R"({"x":)" + std::string(200'000, '['), "recursion limit exceeded at line 1 column 132"},
      // Three levels stand open when the skipped value starts.
      {head + R"({"extra":)" + std::string(200'000, '['),
       "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 9 + 125)},
      {head + std::string(200'000, '['),
       "invalid type: sequence, expected a string at line 1 column " + std::to_string(head.size() + 1)},
  };
  for (const auto& [text, expected] : table) {
    const auto parsed = parse_registry_file(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().to_string(), expected);
    EXPECT_EQ(scan(text).error, parsed.error());
  }
}

}  // namespace
}  // namespace zimbrel::records
