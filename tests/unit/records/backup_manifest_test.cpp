/*
 * Pins down how a backup manifest is read from JSON text: which shapes are accepted, what the
 * fields become, and the exact words and place of refusals. Most tests start from one whole
 * manifest kept as JSON fragments, replace a fragment through `with` and parse the joined text.
 * The table of refusals runs through `outcome`, which flattens a result to one string; tests that
 * need the values call the parser directly. A refused text gives one error, so a row with several
 * faults also fixes which of them is met first.
 */
#include "records/backup_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/json_documents.hpp"

namespace zimbrel::records {
namespace {

// The members of a whole manifest, each replaceable by name.
struct Members {
  // Each member holds raw JSON, not a decoded value, so a text keeps its quotes inside the string.
  // That lets a test put in a value of another type, or no valid JSON at all: `1` is a number here
  // and `"1"` with its quotes a string.
  std::string format = "1";
  std::string zimbrel_version = R"("0.20.0")";
  std::string taken_at = "1765000000";
  std::string storage = R"("docker-volumes")";
  std::string hub = R"({"identifier":"hub-1","coord_server":"https://coord.example","project":"alpha","path":"/srv/alpha"})";
  std::string services = R"([{"id":"pimsel","host":"pimsel","image":"yormund/pimsel:1.2","image_id":"sha256:aa",)"
                         R"("repo_digests":["yormund/pimsel@sha256:bb"],"databases":["pimsel_main"]}])";
  std::string infrastructure = R"([{"service":"db","image":"postgres:16","image_id":null}])";
  std::string postgres = R"({"user":"molvane","server_version":"16.4"})";
  std::string contents = R"({"dumped":true,"postgres_copied":false,"minio_copied":true,"mesh_copied":false,)"
                         R"("deployment_files":["hub_config.yaml"],"warnings":[]})";

  // Joins the fragments unchecked. Other tests cut this text by position, so it has to begin with
  // the format and hold no outer spaces: dropping 11 characters removes `{"format":1`, dropping
  // the first removes the opening brace, and dropping the last removes the closing one.
  std::string object() const {
    return "{\"format\":" + format + ",\"zimbrel_version\":" + zimbrel_version + ",\"taken_at\":" + taken_at +
           ",\"storage\":" + storage + ",\"hub\":" + hub + ",\"services\":" + services +
           ",\"infrastructure\":" + infrastructure + ",\"postgres\":" + postgres + ",\"contents\":" + contents + "}";
  }
};

// `change` edits a fresh set of fragments in place, so nothing carries over from one row to the
// next, and an error can be put down to the change alone, the untouched manifest being one that
// reads.
template <class Change>
std::string with(Change change) {
  Members m;
  change(m);
  return m.object();
}

// Gives the message without the line and column that `to_string` adds, so the rows need not be
// recounted whenever a fragment changes length. The places have a test of their own,
// ErrorsNameTheirPlace.
std::string outcome(const std::string& text) {
  const auto read = parse_backup_manifest(text);
  return read ? "ok" : read.error().message;
}

TEST(BackupManifest, ReadsEveryField) {
  const auto manifest = parse_backup_manifest(Members{}.object());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  EXPECT_EQ(manifest->format, 1u);
  EXPECT_EQ(manifest->zimbrel_version, "0.20.0");
  EXPECT_EQ(manifest->taken_at, 1765000000u);
  EXPECT_EQ(manifest->storage, StorageKind::DockerVolumes);
  // Comparing whole records also covers the last member, for which the manifest text gives no
  // value and which has to stay empty.
  EXPECT_EQ(manifest->hub, (ManifestHub{"hub-1", "https://coord.example", "alpha", "/srv/alpha", std::nullopt}));
  // Asserted rather than expected, because the next line indexes the first element and an empty
  // vector has none.
  ASSERT_EQ(manifest->services.size(), 1u);
  const ManifestService& service = manifest->services[0];
  EXPECT_EQ(service.id, "pimsel");
  EXPECT_EQ(service.host, "pimsel");
  EXPECT_EQ(service.image, "yormund/pimsel:1.2");
  EXPECT_EQ(service.image_id, "sha256:aa");
  EXPECT_EQ(service.repo_digests, std::vector<std::string>{"yormund/pimsel@sha256:bb"});
  EXPECT_EQ(service.databases, std::vector<std::string>{"pimsel_main"});
  ASSERT_EQ(manifest->infrastructure.size(), 1u);
  EXPECT_EQ(manifest->infrastructure[0], (ManifestImage{"db", "postgres:16", std::nullopt}));
  EXPECT_EQ(manifest->postgres, (ManifestPostgres{"molvane", "16.4"}));
  // The four flags alternate between true and false, so two neighbours read into each other's
  // place would show.
  EXPECT_EQ(manifest->contents, (BackupContents{true, false, true, false, {"hub_config.yaml"}, {}}));
}

TEST(BackupManifest, ArrayFormAndKeyOrderReadAlike) {
  const Members m;
  // Without key names the position alone says which field a value belongs to, so the fragments
  // have to follow the order of the fields, from `format` to `contents`.
  const std::string array = "[" + m.format + "," + m.zimbrel_version + "," + m.taken_at + "," + m.storage + "," +
                            m.hub + "," + m.services + "," + m.infrastructure + "," + m.postgres + "," + m.contents +
                            "]";
  // The keys run backwards, with an unknown `extra` after the second one. Its nested array and
  // object have to be stepped over as a whole, so that reading resumes at `infrastructure`.
  const std::string reordered = "{\"contents\":" + m.contents + ",\"postgres\":" + m.postgres +
                                ",\"extra\":{\"a\":[1,{\"b\":null}]},\"infrastructure\":" + m.infrastructure +
                                ",\"services\":" + m.services + ",\"hub\":" + m.hub + ",\"storage\":" + m.storage +
                                ",\"taken_at\":" + m.taken_at + ",\"zimbrel_version\":" + m.zimbrel_version +
                                ",\"format\":" + m.format + "}";
  // The plain object form serves as the yardstick. This test shows only that the three forms
  // agree; that the values are right is left to ReadsEveryField.
  const auto expected = parse_backup_manifest(m.object());
  ASSERT_TRUE(expected.has_value());
  for (const auto& text : {array, reordered}) {
    const auto read = parse_backup_manifest(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, *expected);
  }
}

TEST(BackupManifest, StorageReadsFromItsTwoTextsInBothForms) {
  // A kind is written either as its bare text or as an object with that text as its only key and
  // null as the value. The last row also puts spaces around the tokens, which must not matter.
  const std::vector<std::pair<std::string, StorageKind>> table{
      {R"("docker-volumes")", StorageKind::DockerVolumes},
      {R"({"docker-volumes":null})", StorageKind::DockerVolumes},
      {R"("deployment-folder")", StorageKind::DeploymentFolder},
      {R"( { "deployment-folder" : null } )", StorageKind::DeploymentFolder},
  };
  for (const auto& [storage, kind] : table) {
    const auto read = parse_backup_manifest(with([&](Members& m) { m.storage = storage; }));
    ASSERT_TRUE(read.has_value()) << storage << ": " << read.error().to_string();
    EXPECT_EQ(read->storage, kind) << storage;
  }
}

// `message` is what `outcome` answers, so `ok` marks a text that has to be accepted. Such rows
// stand beside the refusals to show where the limit lies, as with the largest `taken_at`, 2^64-1.
struct Refusal {
  const char* what;
  std::string text;
  std::string message;
};

// Arrays are refused differently at their two ends. One that stops early is reported by length, as
// the eight elements where nine are due, while a tenth element is `trailing characters`, since
// nothing is read past the ninth. Key names are matched by case: `FORMAT` is skipped like an
// unknown key, and `format` then counts as missing.
TEST(BackupManifest, RefusesWhatItsRulesRefuse) {
  const std::string storage_texts = "`docker-volumes` or `deployment-folder`";
  // The order of checks shows in texts with more than one fault. A repeated key is refused once
  // its name is read, before its colon or value, so `"format":nul` is still a duplicate. Missing
  // fields are looked for only when the object ends, so `{"taken_at":"x"}` reports the type and
  // not the absent format. Of several missing fields the first in field order is named: `hub`
  // before `services`. Format itself may be any u32, not just 1; 4294967296 is 2^32, one past the
  // largest.
  const std::vector<Refusal> table{
      // The top record.
      {"format 0", with([](Members& m) { m.format = "0"; }), "ok"},
      {"format 2", with([](Members& m) { m.format = "2"; }), "ok"},
      {"format -1", with([](Members& m) { m.format = "-1"; }), "invalid value: integer `-1`, expected u32"},
      {"format above u32", with([](Members& m) { m.format = "4294967296"; }),
       "invalid value: integer `4294967296`, expected u32"},
      {"format as a string", with([](Members& m) { m.format = R"("1")"; }),
       "invalid type: string \"1\", expected u32"},
      {"format with a fraction", with([](Members& m) { m.format = "1.0"; }),
       "invalid type: floating point `1.0`, expected u32"},
      {"largest taken_at", with([](Members& m) { m.taken_at = "18446744073709551615"; }), "ok"},
      {"negative taken_at", with([](Members& m) { m.taken_at = "-5"; }), "invalid value: integer `-5`, expected u64"},
      {"null version", with([](Members& m) { m.zimbrel_version = "null"; }), "invalid type: null, expected a string"},
      {"empty object", "{}", "missing field `format`"},
      {"without contents", R"({"format":1,"zimbrel_version":"v","taken_at":0,"storage":"docker-volumes","hub":)" +
                               Members{}.hub + R"(,"services":[],"infrastructure":[],"postgres":)" + Members{}.postgres +
                               "}",
       "missing field `contents`"},
      {"without hub and services", R"({"format":1,"zimbrel_version":"v","taken_at":0,"storage":"docker-volumes",)"
                                   R"("infrastructure":[],"postgres":{"user":"u"},"contents":)" +
                                       Members{}.contents + "}",
       "missing field `hub`"},
      {"format twice", R"({"format":1,"format":2})", "duplicate field `format`"},
      {"format twice, second without colon", R"({"format":1,"format" 2})", "duplicate field `format`"},
      {"format twice, second malformed", R"({"format":1,"format":nul})", "duplicate field `format`"},
      {"format in capitals only", "{\"FORMAT\":1" + with([](Members&) {}).substr(11), "missing field `format`"},
      {"type error before a missing key", R"({"taken_at":"x"})", "invalid type: string \"x\", expected u64"},
      {"short array", R"([1,"v",0,"docker-volumes",{"coord_server":"c","project":"p","path":"/"},[],[],{"user":"u"}])",
       "invalid length 8, expected struct BackupManifest with 9 elements"},
      {"empty array", "[]", "invalid length 0, expected struct BackupManifest with 9 elements"},
      {"array of ten", "[" + std::string(R"(1,"v",0,"docker-volumes",)") + Members{}.hub + ",[],[]," +
                           Members{}.postgres + "," + Members{}.contents + ",0]",
       "trailing characters"},
      {"a string", R"("manifest")", "invalid type: string \"manifest\", expected struct BackupManifest"},
      {"a number", "7", "invalid type: integer `7`, expected struct BackupManifest"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct BackupManifest"},
      {"null", "null", "invalid type: null, expected struct BackupManifest"},
      {"nothing", "", "EOF while parsing a value"},
      // Storage.
      {"storage short form", with([](Members& m) { m.storage = R"("volumes")"; }),
       "unknown variant `volumes`, expected " + storage_texts},
      {"storage in capitals", with([](Members& m) { m.storage = R"("Docker-Volumes")"; }),
       "unknown variant `Docker-Volumes`, expected " + storage_texts},
      {"storage empty text", with([](Members& m) { m.storage = R"("")"; }),
       "unknown variant ``, expected " + storage_texts},
      {"storage object of an unknown name", with([](Members& m) { m.storage = R"({"folder":null})"; }),
       "unknown variant `folder`, expected " + storage_texts},
      {"storage null", with([](Members& m) { m.storage = "null"; }), "expected value"},
      {"storage number", with([](Members& m) { m.storage = "3"; }), "expected value"},
      {"storage array", with([](Members& m) { m.storage = R"(["docker-volumes"])"; }), "expected value"},
      {"storage empty object", with([](Members& m) { m.storage = "{}"; }), "expected value"},
      {"storage with both names", with([](Members& m) {
         // The object form holds a single name, so a second one is refused although each of them
         // would read alone.
         m.storage = R"({"docker-volumes":null,"deployment-folder":null})";
       }),
       "expected value"},
      {"storage holding an object", with([](Members& m) { m.storage = R"({"docker-volumes":{}})"; }),
       "invalid type: map, expected unit"},
      {"storage holding a malformed null", with([](Members& m) { m.storage = R"({"docker-volumes":nil})"; }),
       "expected ident"},
      {"storage holding no value", with([](Members& m) { m.storage = R"({"docker-volumes":})"; }), "expected value"},
      {"storage key not a string", with([](Members& m) { m.storage = R"({3:null})"; }), "key must be a string"},
      {"storage without colon", with([](Members& m) { m.storage = R"({"docker-volumes" null})"; }), "expected `:`"},
      {"storage object cut off", R"({"format":1,"storage":{)", "EOF while parsing an object"},
      {"storage cut off after its name", R"({"format":1,"storage":{"docker-volumes")", "EOF while parsing an object"},
      {"storage cut off after the colon", R"({"format":1,"storage":{"docker-volumes":)", "EOF while parsing a value"},
      {"storage cut off before the brace", R"({"format":1,"storage":{"docker-volumes":null)",
       "EOF while parsing an object"},
      // The hub.
      {"hub without identifier", with([](Members& m) { m.hub = R"({"coord_server":"c","project":"p","path":"/"})"; }),
       "ok"},
      {"hub identifier null", with([](Members& m) {
         // A null identifier reads as an absent one, yet the key counts as seen: the next row
         // gives null and then a text and is a duplicate. Whether the value is set therefore
         // cannot tell whether the key came before.
         m.hub = R"({"identifier":null,"coord_server":"c","project":"p","path":"/"})";
       }),
       "ok"},
      {"hub identifier null then text",
       with([](Members& m) { m.hub = R"({"identifier":null,"identifier":"x","coord_server":"c"})"; }),
       "duplicate field `identifier`"},
      {"hub of an identifier only", with([](Members& m) { m.hub = R"({"identifier":"x"})"; }),
       "missing field `coord_server`"},
      {"hub null", with([](Members& m) { m.hub = "null"; }), "invalid type: null, expected struct ManifestHub"},
      {"hub as an array of four", with([](Members& m) { m.hub = R"([null,"c","p","/"])"; }), "ok"},
      {"hub as an array of three", with([](Members& m) { m.hub = R"(["c","p","/"])"; }),
       "invalid length 3, expected struct ManifestHub with 4 elements"},
      // Services.
      {"no services", with([](Members& m) { m.services = "[]"; }), "ok"},
      {"services null", with([](Members& m) { m.services = "null"; }), "invalid type: null, expected a sequence"},
      {"service null", with([](Members& m) { m.services = "[null]"; }),
       "invalid type: null, expected struct ManifestService"},
      {"service repo_digests null",
       with([](Members& m) { m.services = R"([{"id":"a","host":"a","image":"i","repo_digests":null}])"; }),
       "invalid type: null, expected a sequence"},
      {"service without host and image", with([](Members& m) { m.services = R"([{"id":"a"}])"; }),
       "missing field `host`"},
      {"service without id, host and image", with([](Members& m) { m.services = R"([{"image_id":null}])"; }),
       "missing field `id`"},
      {"service id a number", with([](Members& m) { m.services = R"([{"id":5,"host":"a","image":"i"}])"; }),
       "invalid type: integer `5`, expected a string"},
      {"service host null", with([](Members& m) { m.services = R"([{"id":"a","host":null,"image":"i"}])"; }),
       "invalid type: null, expected a string"},
      {"service image_id null then text",
       with([](Members& m) { m.services = R"([{"id":"a","image_id":null,"image_id":"x"}])"; }),
       "duplicate field `image_id`"},
      {"service databases twice", with([](Members& m) { m.services = R"([{"id":"a","databases":[],"databases":[]}])"; }),
       "duplicate field `databases`"},
      {"service with an extra member", with([](Members& m) {
         // Unknown members are skipped inside a service as well as at the top. This one stands
         // between known keys and mixes a number, a text and null in a nested array, so the reader
         // has to find its way back to `host`.
         m.services = R"([{"id":"a","note":{"seen":[1,"two",null]},"host":"a","image":"i"}])";
       }),
       "ok"},
      {"service as an array of three", with([](Members& m) { m.services = R"([["a","a","i"]])"; }),
       "invalid length 3, expected struct ManifestService with 6 elements"},
      {"service as an array of seven", with([](Members& m) { m.services = R"([["a","a","i",null,[],[],1]])"; }),
       "trailing characters"},
      {"service element of a list not a string",
       with([](Members& m) { m.services = R"([{"id":"a","host":"a","image":"i","databases":[1]}])"; }),
       "invalid type: integer `1`, expected a string"},
      // Infrastructure, database and contents.
      {"image as an array of two", with([](Members& m) { m.infrastructure = R"([["db","postgres:16"]])"; }),
       "invalid length 2, expected struct ManifestImage with 3 elements"},
      {"image without image", with([](Members& m) { m.infrastructure = R"([{"service":"db"}])"; }),
       "missing field `image`"},
      {"postgres of a version only", with([](Members& m) { m.postgres = R"({"server_version":"16"})"; }),
       "missing field `user`"},
      {"postgres as an array of one", with([](Members& m) { m.postgres = R"(["u"])"; }),
       "invalid length 1, expected struct ManifestPostgres with 2 elements"},
      {"contents without dumped", with([](Members& m) {
         // Both `dumped` and `mesh_copied` are absent here, but only the first is an error:
         // contents without `mesh_copied` read as false, as EntriesDefaultTheirOptionalFields
         // shows.
         m.contents = R"({"postgres_copied":true,"minio_copied":true,"deployment_files":[],"warnings":[]})";
       }),
       "missing field `dumped`"},
      {"contents mesh_copied a word", with([](Members& m) {
         // Flags take only true and false. Neither a word such as `yes` nor, in the next row, the
         // number 1 is converted.
         m.contents = R"({"dumped":true,"postgres_copied":true,"minio_copied":true,"mesh_copied":"yes"})";
       }),
       "invalid type: string \"yes\", expected a boolean"},
      {"contents dumped as 1", with([](Members& m) { m.contents = R"({"dumped":1})"; }),
       "invalid type: integer `1`, expected a boolean"},
      {"contents mesh_copied null", with([](Members& m) {
         // A default fills in for an absent key but not for a null, so null is refused here, while
         // for optional texts such as `image_id` null and absence read alike. The default counts
         // in the array form too: in the next row, an array of three is reported as length 4,
         // because the fourth place, `mesh_copied`, is filled in and the fifth is the first one
         // lacking.
         m.contents = R"({"dumped":true,"postgres_copied":true,"minio_copied":true,"mesh_copied":null,)"
                      R"("deployment_files":[],"warnings":[]})";
       }),
       "invalid type: null, expected a boolean"},
      {"contents as an array of three", with([](Members& m) { m.contents = "[true,false,true]"; }),
       "invalid length 4, expected struct BackupContents with 6 elements"},
      {"contents as an array of five", with([](Members& m) { m.contents = "[true,false,true,false,[]]"; }),
       "invalid length 5, expected struct BackupContents with 6 elements"},
      {"contents as an array of six", with([](Members& m) { m.contents = "[true,false,true,false,[],[]]"; }), "ok"},
      {"contents null", with([](Members& m) { m.contents = "null"; }),
       "invalid type: null, expected struct BackupContents"},
  };
  // Many rows share a message, so a failure prints the row's name and its whole text. A failed row
  // does not stop the rest.
  for (const auto& c : table) EXPECT_EQ(outcome(c.text), c.message) << c.what << "\n" << c.text;
}

// A restore that stood unfinished when the backup was taken is one key beyond the nine, which
// manifests of earlier releases do not have.
TEST(BackupManifest, ARestoreCutShortIsReadWhereItStandsAndNoneElsewhere) {
  const std::string copies = R"({"backup":"/b/lab-backup-1","safety_copies":["lab_before_restore_db_data"]})";
  // Takes the closing brace off a whole manifest, appends further members and closes it again, so
  // `{...}` becomes `{...,"restore_cut_short":...}`. The comma is put in regardless, so `members`
  // must not be empty.
  const auto plus = [](const std::string& members) {
    const std::string whole = Members{}.object();
    return whole.substr(0, whole.size() - 1) + "," + members + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // "ok" when it reads
    std::optional<ManifestRestore> restore;
  };
  // Two states have to stay apart: no key at all gives no restore, while a record whose `backup`
  // is null gives a restore that is present but names nothing. Null in place of the whole record
  // is refused, so absence is the only way to say there was none. The array form has no tenth
  // place and therefore never carries a restore. The row with the key in front swaps the opening
  // brace for its own.
  const std::vector<Case> table{
      {"an earlier release's manifest", Members{}.object(), "ok", std::nullopt},
      {"the array form of nine", "[1,\"v\",0,\"docker-volumes\"," + Members{}.hub + ",[],[]," + Members{}.postgres + "," +
                                      Members{}.contents + "]",
       "ok", std::nullopt},
      {"a restore with its copies", plus("\"restore_cut_short\":" + copies), "ok",
       ManifestRestore{"/b/lab-backup-1", {"lab_before_restore_db_data"}}},
      {"a record that could not be read", plus(R"("restore_cut_short":{"backup":null})"), "ok",
       ManifestRestore{std::nullopt, {}}},
      {"first among the keys", "{\"restore_cut_short\":" + copies + "," + Members{}.object().substr(1), "ok",
       ManifestRestore{"/b/lab-backup-1", {"lab_before_restore_db_data"}}},
      {"null", plus(R"("restore_cut_short":null)"), "invalid type: null, expected struct ManifestRestore",
       std::nullopt},
      {"twice", plus("\"restore_cut_short\":" + copies + ",\"restore_cut_short\":" + copies),
       "duplicate field `restore_cut_short`", std::nullopt},
      {"copies that are no texts", plus(R"("restore_cut_short":{"backup":"/b","safety_copies":[1]})"),
       "invalid type: integer `1`, expected a string", std::nullopt},
  };
  for (const auto& c : table) {
    const auto read = parse_backup_manifest(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message, c.message) << c.what << "\n" << c.text;
    // Refused rows carry an empty `restore` merely to fill the place; it is compared only when
    // there is a manifest to look into.
    if (read) {
      EXPECT_EQ(read->restore_cut_short, c.restore) << c.what;
    }
  }
}

TEST(BackupManifest, ErrorsNameTheirPlace) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"{}", "missing field `format` at line 1 column 2"},
      {"{\n  \"format\": 1,\n  \"format\": 2\n}", "duplicate field `format` at line 3 column 10"},
      {R"({"format":1,"storage":"volumes"})", "unknown variant `volumes`, expected `docker-volumes` or "
                                                "`deployment-folder` at line 1 column 31"},
  };
  for (const auto& [text, error] : table) {
    const auto read = parse_backup_manifest(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().to_string(), error) << text;
  }
}

TEST(BackupManifest, EntriesDefaultTheirOptionalFields) {
  const auto read = parse_backup_manifest(with([](Members& m) {
    // Three ways to leave things out: optional keys absent, `image_id` given as null, and an array
    // that ends after four elements. In the array the two lists may be left off, but the null has
    // to hold the place of `image_id`, since an array of three is refused.
    m.services = R"([{"id":"pimsel","host":"p","image":"i"},{"id":"pimsel","host":"p","image":"i","image_id":null},)"
                 R"(["wendle","w","j",null]])";
    m.infrastructure = R"([{"service":"db","image":"postgres:16"}])";
    m.postgres = R"({"user":"u"})";
    m.contents = R"({"dumped":false,"postgres_copied":false,"minio_copied":false,"deployment_files":["a","a"],)"
                 R"("warnings":["w"]})";
  }));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->services.size(), 3u);
  EXPECT_EQ(read->services[0], (ManifestService{intern_service_name("pimsel"), "p", "i", std::nullopt, {}, {}}));
  // An absent `image_id` and a null one give equal records, so a reader of the manifest cannot
  // tell them apart.
  EXPECT_EQ(read->services[1], read->services[0]);
  EXPECT_EQ(read->services[2], (ManifestService{intern_service_name("wendle"), "w", "j", std::nullopt, {}, {}}));
  EXPECT_EQ(read->infrastructure[0].image_id, std::nullopt);
  EXPECT_EQ(read->postgres.server_version, std::nullopt);
  EXPECT_FALSE(read->contents.mesh_copied);
  // The list is kept as written, with the repeated name neither merged nor refused.
  EXPECT_EQ(read->contents.deployment_files, (std::vector<std::string>{"a", "a"}));
}

TEST(BackupManifest, ServiceNamesOutsideTheCatalogueAreKeptOnce) {
  const std::string text = with([](Members& m) {
    // One name from the catalogue and two from outside it. The capitals in `Field-Notes` have to
    // survive, and the empty text is accepted as a name like the others.
    m.services = R"([{"id":"tarrow","host":"t","image":"i"},{"id":"Field-Notes","host":"f","image":"i"},)"
                 R"({"id":"","host":"e","image":"i"}])";
  });
  const auto first = parse_backup_manifest(text);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Compares addresses, not characters: the id has to point at the catalogue's own text, and an
  // equal copy elsewhere would fail.
  EXPECT_EQ(first->services[0].id.text().data(), kCatalogueSlugs[0].data());
  EXPECT_EQ(first->services[1].id, "Field-Notes");
  EXPECT_EQ(first->services[2].id, "");
  // The names read are the table's own copies: interning them again, or reading them again, answers
  // the very same texts.
  EXPECT_EQ(intern_service_name("Field-Notes").text().data(), first->services[1].id.text().data());
  EXPECT_EQ(intern_service_name("").text().data(), first->services[2].id.text().data());
  // `first` is still alive during this second reading, so an equal address means one shared text
  // and not memory that was released and handed out again.
  const auto second = parse_backup_manifest(text);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->services[1].id.text().data(), first->services[1].id.text().data());
  EXPECT_EQ(second->services[2].id.text().data(), first->services[2].id.text().data());
}

}  // namespace
}  // namespace zimbrel::records
