/*
 * Pins down how the lock, the image contract and the generation record are read from and written
 * to JSON, including the wording and position of each reading error. A table of texts goes through
 * one helper that turns a parser's result into a string, so accepted and refused inputs are
 * compared in the same way. A builder makes a well-filled lock, with a contract from a second
 * builder inside it, which is checked against a golden file and then read back. The remaining
 * tests fix which keys the writers leave out, their order, and which keys the readers skip.
 */
#include "records/lock_json.hpp"

#include <gtest/gtest.h>

#include "records/contract.hpp"
#include "records/generation.hpp"
#include "records/json_documents.hpp"
#include "records/json_output.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::records {
namespace {

using testing::file_text;

// Chooses the parser in run, so that one table can hold rows for three parsers with different
// result types. A new enumerator needs a case of its own there.
enum class Reader { lock, contract, generation };

// Brings three result types down to one string: ok on success, the error's text on failure. The
// parsed value is dropped, so a row expecting ok shows only that the text was accepted. What the
// fields hold afterwards is checked by the round trips and the key order test.
std::string run(Reader reader, const std::string& text) {
  switch (reader) {
    case Reader::lock: {
      const auto lock = parse_hub_lock(text);
      return lock ? "ok" : lock.error().to_string();
    }
    case Reader::contract: {
      const auto description = parse_image_description(text);
      return description ? "ok" : description.error().to_string();
    }
    case Reader::generation: {
      const auto record = parse_generation_record(text);
      return record ? "ok" : record.error().to_string();
    }
  }
  // The three cases return on both outcomes, so control gets here only with a Reader that has no
  // case above. No row expects this text, so such a row fails instead of passing unnoticed.
  return "unreachable";
}

// One row of the table: a text, the parser it goes to and the exact outcome. Rows are filled in by
// position, and text and expected have the same type, so swapping those two still compiles.
struct Case {
  // Appears in the trace of a failing row and takes no part in the comparison.
  const char* what;
  Reader reader;
  std::string text;
  // Holds ok or the whole message with its position. A bad key or scalar is reported at its last
  // character: when version is given twice, the second key fills columns 14 to 22, so the message
  // says 22. An object or array of the wrong kind is reported one column before its opening
  // bracket: with checkouts as a map the brace stands at 26 and the message says 25. A missing
  // field or a short array is reported at the closing bracket.
  std::string expected;
};

// The smallest contract; what follows it in `contract_with` starts at column 43.
const std::string base = R"("contract":2,"name":"n","identifier":"i")";
// Takes the bare text of one or more members, without braces or a leading comma. With summary
// given as null, the key fills columns 43 to 51, the colon 52 and the null 53 to 56, hence the 56
// in that row. Changing the length of base shifts the expected columns of the rows built here.
std::string contract_with(const std::string& member) { return "{" + base + "," + member + "}"; }

// The nine keys that needs accepts, in the order the message lists them. One row uses it for a
// contract read alone and another for a contract cached in a lock. The same count shows where
// needs is an array of ten: the tenth element, at column 86, is refused as trailing characters.
const std::string needs_keys =
    "one of `databases`, `redis`, `storage`, `scopes`, `roles`, `instance_key`, `admin`, `peers`, `secrets`";

// The table is built on the first call, from inside a running test, when base and needs_keys are
// already constructed and can be joined into the rows. It then lives until the program ends, so
// the returned reference stays valid.
const std::vector<Case>& cases() {
  // Structs may also come as arrays, with fields by position, and there absence is judged more
  // strictly. Described as an object with only an image passes, but as an array it needs the
  // second element, if only as null. Fields with a default may be left off the end, so a rendering
  // of two texts passes although it has four fields. The length in a message is the position where
  // a required value was lacking: a contract of two elements reports 3, because summary, the
  // third, is defaulted and identifier, the fourth, is not.
  static const std::vector<Case> table{
      // The lock and its records.
      {"lock of a version only", Reader::lock, R"({"version":1})", "ok"},
      {"lock without version", Reader::lock, "{}", "missing field `version` at line 1 column 2"},
      {"lock as an empty array", Reader::lock, "[]", "invalid length 0, expected struct Lock with 14 elements at line 1 column 2"},
      {"lock as an array of its version", Reader::lock, "[3]", "ok"},
      {"lock version twice", Reader::lock, R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {"lock layout twice, both null", Reader::lock, R"({"version":1,"layout":null,"layout":null})",
       "duplicate field `layout` at line 1 column 35"},
      {"lock layout and generator null", Reader::lock, R"({"version":1,"layout":null,"generated_by":null})", "ok"},
      {"lock files null", Reader::lock, R"({"version":1,"files":null})", "invalid type: null, expected a map at line 1 column 25"},
      {"lock version largest", Reader::lock, R"({"version":4294967295})", "ok"},
      {"lock version too large", Reader::lock, R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"lock version negative", Reader::lock, R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"unfinished third element too large", Reader::lock, R"({"version":1,"unfinished":[1,2,4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {"unfinished holding a float", Reader::lock, R"({"version":1,"unfinished":[1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 30"},
      {"unfinished holding a negative", Reader::lock, R"({"version":1,"unfinished":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {"unfinished null", Reader::lock, R"({"version":1,"unfinished":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"checkouts given as a map", Reader::lock, R"({"version":1,"checkouts":{"a":"b"}})",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {"history entry without services", Reader::lock, R"({"version":1,"history":[{"at":1,"reason":"r"}]})",
       "missing field `services` at line 1 column 45"},
      {"history entry as an array", Reader::lock, R"({"version":1,"history":[[1,"r",{}]]})", "ok"},
      {"history entry as a short array", Reader::lock, R"({"version":1,"history":[[1,"r"]]})",
       "invalid length 2, expected struct Entry with 5 elements at line 1 column 31"},
      {"entry time negative", Reader::lock, R"({"version":1,"history":[{"at":-5}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 32"},
      {"entry time with a fraction", Reader::lock, R"({"version":1,"history":[{"at":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
      {"described as a one-element array", Reader::lock, R"({"version":1,"described":{"s":["img"]}})",
       "invalid length 1, expected struct Described with 2 elements at line 1 column 37"},
      {"described as an array with null", Reader::lock, R"({"version":1,"described":{"s":["img",null]}})", "ok"},
      {"described with only an image", Reader::lock, R"({"version":1,"described":{"s":{"image":"img"}}})", "ok"},
      {"pin as a one-element array", Reader::lock, R"({"version":1,"pins":{"s":["img"]}})",
       "invalid length 1, expected struct Pin with 2 elements at line 1 column 32"},
      {"pin with only an image", Reader::lock, R"({"version":1,"pins":{"s":{"image":"img"}}})", "ok"},
      {"rendering as a one-element array", Reader::lock, R"({"version":1,"rendered":{"s":["f"]}})",
       "invalid length 1, expected struct Rendering with 4 elements at line 1 column 34"},
      {"rendering as two texts", Reader::lock, R"({"version":1,"rendered":{"s":["f","c"]}})", "ok"},
      {"frozen as an empty array", Reader::lock, R"({"version":1,"frozen":{"s":[]}})",
       "invalid length 0, expected struct Frozen with 1 element at line 1 column 29"},
      {"frozen time twice", Reader::lock, R"({"version":1,"frozen":{"s":{"at":1,"at":2}}})",
       "duplicate field `at` at line 1 column 39"},
      {"lock given a text", Reader::lock, R"("x")", "invalid type: string \"x\", expected struct Lock at line 1 column 3"},
      {"key of a later layout skipped", Reader::lock, R"({"version":1,"future":{"a":[1,2,{}]},"layout":3})", "ok"},
      {"key of a later layout malformed", Reader::lock, R"({"version":1,"future":[1,}})", "expected value at line 1 column 26"},
      {"cached contract refused by its needs", Reader::lock,
       "{\n  \"version\": 1,\n  \"described\": {\n    \"svc\": {\n      \"image\": \"img\",\n"
       "      \"description\": {\"contract\": 2, \"name\": \"n\", \"identifier\": \"i\", \"needs\": {\"buckets\": []}}\n"
       "    }\n  }\n}\n",
       "unknown field `buckets`, expected " + needs_keys + " at line 6 column 88"},
      {"cached contract missing its identifier", Reader::lock,
       "{\"version\": 1,\n\"described\": {\"svc\": {\"image\": \"img\",\n\"description\": {\"contract\": 2, \"name\": \"n\"}}}}",
       "missing field `identifier` at line 3 column 43"},

      // The contract an image prints.
      {"contract empty", Reader::contract, "{}", "missing field `contract` at line 1 column 2"},
      {"contract without name", Reader::contract, R"({"contract":2})", "missing field `name` at line 1 column 14"},
      {"contract without identifier", Reader::contract, R"({"contract":2,"name":"n"})",
       "missing field `identifier` at line 1 column 25"},
      {"smallest contract", Reader::contract, "{" + base + "}", "ok"},
      {"contract followed by line feeds", Reader::contract, "{" + base + "}\n\n  ", "ok"},
      {"contract followed by a log line", Reader::contract, "{" + base + "}\nlog", "trailing characters at line 2 column 1"},
      {"contract version as a float", Reader::contract, R"({"contract":2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
      {"contract version as a string", Reader::contract, R"({"contract":"2"})",
       "invalid type: string \"2\", expected u32 at line 1 column 15"},
      {"contract version negative", Reader::contract, R"({"contract":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"contract version too large", Reader::contract, R"({"contract":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"summary null", Reader::contract, contract_with(R"("summary":null)"),
       "invalid type: null, expected a string at line 1 column 56"},
      {"prepare and upgrade null", Reader::contract, contract_with(R"("prepare":null,"upgrade_from":null,"source":null)"), "ok"},
      {"contract key twice", Reader::contract, contract_with(R"("name":"n")"), "duplicate field `name` at line 1 column 48"},
      {"contract key twice after null", Reader::contract, contract_with(R"("prepare":null,"prepare":"p")"),
       "duplicate field `prepare` at line 1 column 66"},
      {"unknown contract keys skipped", Reader::contract,
       contract_with(R"("x":{"y":[1,{"z":null}]},"offers":{"x":1},"source":{"repository":"r","x":[]})"), "ok"},
      {"contract as an empty array", Reader::contract, "[]",
       "invalid length 0, expected struct Description with 16 elements at line 1 column 2"},
      {"contract as an array of one", Reader::contract, "[2]",
       "invalid length 1, expected struct Description with 16 elements at line 1 column 3"},
      {"contract as an array of two", Reader::contract, R"([2,"n"])",
       "invalid length 3, expected struct Description with 16 elements at line 1 column 7"},
      {"contract as an array of three", Reader::contract, R"([2,"n",""])",
       "invalid length 3, expected struct Description with 16 elements at line 1 column 10"},
      {"contract as an array of four", Reader::contract, R"([2,"n","","i"])", "ok"},
      {"contract as an array of seventeen", Reader::contract,
       R"([2,"n","","i",[],[],[],{},null,[],{},{},{},null,{},null,1])", "trailing characters at line 1 column 57"},
      {"contract given null", Reader::contract, "null", "invalid type: null, expected struct Description at line 1 column 4"},
      {"needs refuses an unknown key", Reader::contract, contract_with(R"("needs":{"buckets":[]})"),
       "unknown field `buckets`, expected " + needs_keys + " at line 1 column 60"},
      {"scope skips an unknown key", Reader::contract, contract_with(R"("needs":{"scopes":[{"key":"k","label":"x"}]})"), "ok"},
      {"needs redis null", Reader::contract, contract_with(R"("needs":{"redis":null})"),
       "invalid type: null, expected a boolean at line 1 column 63"},
      {"needs peers a string", Reader::contract, contract_with(R"("needs":{"peers":"x"})"),
       "invalid type: string \"x\", expected a sequence at line 1 column 62"},
      {"role without key", Reader::contract, contract_with(R"("needs":{"roles":[{"description":"d"}]})"),
       "missing field `key` at line 1 column 79"},
      {"needs redis twice", Reader::contract, contract_with(R"("needs":{"redis":true,"redis":true})"),
       "duplicate field `redis` at line 1 column 71"},
      {"needs as an empty array", Reader::contract, contract_with(R"("needs":[])"), "ok"},
      {"needs as an array of ten", Reader::contract, contract_with(R"("needs":[[],true,[],[],[],false,true,[],[],[]])"),
       "trailing characters at line 1 column 86"},
      {"scope as an empty array", Reader::contract, contract_with(R"("needs":{"scopes":[[]]})"),
       "invalid length 0, expected struct Scope with 2 elements at line 1 column 63"},
      {"sidecar as a one-element array", Reader::contract, contract_with(R"("sidecars":[["n"]])"),
       "invalid length 1, expected struct Sidecar with 4 elements at line 1 column 59"},
      {"sidecar without image", Reader::contract, contract_with(R"("sidecars":[{"name":"n"}])"),
       "missing field `image` at line 1 column 66"},
      {"sidecar without name and image", Reader::contract, contract_with(R"("sidecars":[{"x":1}])"),
       "missing field `name` at line 1 column 61"},
      {"signal descriptor as an object", Reader::contract,
       contract_with(R"("hosts":{"signals":[{"identifier":"s","descriptors":[{}]}]})"),
       "invalid type: map, expected a string at line 1 column 95"},
      {"structure descriptor as a text", Reader::contract,
       contract_with(R"("hosts":{"structures":[{"identifier":"s","descriptors":["k"]}]})"),
       "invalid type: string \"k\", expected struct Descriptor at line 1 column 101"},
      {"descriptor type null", Reader::contract,
       contract_with(R"("hosts":{"structures":[{"identifier":"s","descriptors":[{"key":"k","type":null}]}]})"),
       "invalid type: null, expected a string at line 1 column 120"},
      {"descriptor as an array of four", Reader::contract,
       contract_with(R"("hosts":{"structures":[{"identifier":"s","descriptors":[["k","T",null,1]]}]})"),
       "trailing characters at line 1 column 113"},
      {"structure as an empty array", Reader::contract, contract_with(R"("hosts":{"structures":[[]]})"),
       "invalid length 0, expected struct Structure with 4 elements at line 1 column 67"},
      {"signal as an empty array", Reader::contract, contract_with(R"("hosts":{"signals":[[]]})"),
       "invalid length 0, expected struct Signal with 4 elements at line 1 column 64"},
      {"structures null", Reader::contract, contract_with(R"("hosts":{"structures":null})"),
       "invalid type: null, expected a sequence at line 1 column 68"},
      {"serve as an object", Reader::contract, contract_with(R"("serve":{})"),
       "invalid type: map, expected a sequence at line 1 column 50"},
      {"offers null", Reader::contract, contract_with(R"("offers":null)"),
       "invalid type: null, expected struct Offers at line 1 column 55"},
      {"hosts null", Reader::contract, contract_with(R"("hosts":null)"),
       "invalid type: null, expected struct Hosts at line 1 column 54"},
      {"source without repository", Reader::contract, contract_with(R"("source":{"revision":"r"})"),
       "missing field `repository` at line 1 column 67"},
      {"source path null", Reader::contract, contract_with(R"("source":{"repository":"r","path":null})"),
       "invalid type: null, expected a string at line 1 column 80"},
      {"source as an empty array", Reader::contract, contract_with(R"("source":[])"),
       "invalid length 0, expected struct Source with 3 elements at line 1 column 53"},
      {"job command as a text", Reader::contract, contract_with(R"("jobs":{"j":{"command":"x"}})"),
       "invalid type: string \"x\", expected a sequence at line 1 column 68"},
      {"job without command", Reader::contract, contract_with(R"("jobs":{"j":{}})"),
       "missing field `command` at line 1 column 56"},
      {"job as an empty array", Reader::contract, contract_with(R"("jobs":{"j":[]})"),
       "invalid length 0, expected struct Job with 3 elements at line 1 column 56"},

      // A saved generation's record.
      {"record empty", Reader::generation, "{}", "ok"},
      {"record pin without image", Reader::generation, R"({"pins":{"s":{}}})", "missing field `image` at line 1 column 15"},
      {"record layout twice", Reader::generation, R"({"layout":1,"layout":1})", "duplicate field `layout` at line 1 column 20"},
      {"record as an empty array", Reader::generation, "[]",
       "invalid length 0, expected struct Record with 4 elements at line 1 column 2"},
      {"record as an array of one", Reader::generation, "[1]",
       "invalid length 1, expected struct Record with 4 elements at line 1 column 3"},
      {"record as an array of two nulls", Reader::generation, "[null,null]", "ok"},
      {"record files null", Reader::generation, R"({"files":null})", "invalid type: null, expected a map at line 1 column 13"},
      {"record layout negative", Reader::generation, R"({"layout":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"record layout with a fraction", Reader::generation, R"({"layout":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {"record given a text", Reader::generation, R"("x")", "invalid type: string \"x\", expected struct Record at line 1 column 3"},
  };
  // The rows above also fix where null passes: prepare, upgrade_from and source take it, while
  // summary, offers and hosts refuse it although they may be absent. A key counts as seen whatever
  // its value, so prepare after a null prepare is a duplicate. The lock, the contract and a scope
  // skip unknown keys, but needs refuses them. A skipped value must still be well-formed JSON, as
  // the malformed future key shows.
  return table;
}

// A mismatch does not end the loop, so one run reports all the failing rows.
TEST(LockAndContractReading, GivesTheMessageAndPointOfEveryFault) {
  for (const Case& c : cases()) {
    // Many rows expect the same ok, so the two compared strings alone would not tell which row
    // failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.reader, c.text), c.expected);
  }
}

// Builds the contract that full_lock caches for tarrow, so a change here changes the text compared
// with the golden file too. Members that are not set keep their defaults and so take part in the
// round trip as absent values.
Description full_description() {
  Description d;
  d.contract = 2;
  d.name = "tarrow";
  d.summary = "Tasks";
  d.identifier = "tarrow";
  d.render = {"render"};
  // The key is the name that prepare refers to on the next line, so rename the two together.
  d.jobs["migrate"] = Job{{"manage", "migrate"}, "", {}};
  d.prepare = "migrate";
  d.needs.scopes = {Scope{"tasks:read", ""}};
  d.offers.health = "/health";
  d.requirements["pimsel"] = ">=1.2";
  // The structure and its descriptor both carry empty optionals, which takes absent values through
  // the writer and reader at two levels of nesting.
  d.hosts.structures = {Structure{"task", std::nullopt, std::nullopt, {Descriptor{"title", "ANY", std::nullopt}}}};
  d.hosts.signals = {Signal{"task.created", {"CREATED"}, {}, "A task was made"}};
  return d;
}

// Shared by the golden text test and the round trip, so an edit here also calls for a new golden
// file. Pins, described services and history entries each appear once with their optional values
// and once without, so both forms of each are covered.
Lock full_lock() {
  Lock lock;
  lock.version = 1;
  lock.layout = 3;
  lock.generated_by = "0.20.0";
  // The entries are given out of order on purpose to the sorted map: configs/Caddyfile comes
  // before docker-compose.yaml when it is walked, so the order used here cannot leak into the
  // output.
  lock.files = {{"docker-compose.yaml", "sha256:aa"}, {"configs/Caddyfile", "sha256:bb"}};
  lock.pins["wendle"] = Pin{"molvane/wendle:2.1", "sha256:0123"};
  lock.pins["db"] = Pin{"postgres:16", std::nullopt};
  lock.frozen["gryne"] = Frozen{1700000000};
  lock.recatalogue["tarrow"] = true;
  lock.awaiting_key = {"pimsel"};
  lock.described["tarrow"] = Described{"molvane/tarrow:1.0", full_description()};
  // Here the contract is absent. The writer puts description as null instead of dropping the key,
  // and the reader has to turn that null back into an empty optional.
  lock.described["wendle"] = Described{"molvane/wendle:2.1", std::nullopt};
  lock.rendered["tarrow"] = Rendering{"molvane/tarrow:1.0", "sha256:cc", "hub.local", std::nullopt};
  lock.prepared["tarrow"] = "sha256:dd";
  // checkouts is a set, so pimsel comes before tarrow whatever the order given here.
  lock.checkouts = {"tarrow", "pimsel"};
  lock.unfinished = {5, 2};
  Entry first{1700000100, "before update", {}, "g-1", "/backups/b-1"};
  first.services["db"] = Pin{"postgres:16", "sha256:9"};
  // The capital letter matters: by byte value Zeta sorts before db, while an order that ignores
  // case would put it after.
  first.services["Zeta"] = Pin{"z:1", std::nullopt};
  // The second entry has neither files nor backup, and an entry leaves those keys out when empty.
  // Its services are empty too, but that key is still written, as an empty object.
  lock.history = {first, Entry{1700000200, "refresh", {}, std::nullopt, std::nullopt}};
  return lock;
}

// The text is compared whole, so indentation, key order and the final line feed count as much as
// the values. The round trip cannot replace this test: it would still pass if the writer and the
// reader both changed a key in the same way.
TEST(Lock, PrettyFormMatchesTheGoldenText) {
  EXPECT_EQ(lock_text(full_lock()), file_text(std::string(ZIMBREL_TEST_DATA) + "/json/hub_lock.json"));
}

// The empty lock is the harder half: the writer leaves out its empty parts, and the reader has to
// restore them as defaults for the two locks to compare equal.
TEST(Lock, RoundTripsFullAndEmpty) {
  for (const Lock& lock : {full_lock(), Lock{}}) {
    const auto back = parse_hub_lock(lock_text(lock));
    // Ends the test on a refusal, because back then holds no lock to dereference on the next line.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, lock);
  }
  // Shows what is kept even when empty: version is written as 0 and history as an empty list,
  // while the other empty containers and the absent optionals leave no key behind.
  EXPECT_EQ(lock_text(Lock{}), "{\n  \"version\": 0,\n  \"history\": []\n}\n");
}

TEST(Lock, ReadsItsMapsAndSetInKeyOrder) {
  // A repeated key inside a map is not an error, unlike a repeated field of a struct: the last
  // value wins, so b ends as 3 and not 1. The second x in checkouts merges with the first, leaving
  // two elements out of three.
  const auto lock = parse_hub_lock(
      R"({"version":7,"files":{"b":"1","a":"2","b":"3"},"checkouts":["x","y","x"],"recatalogue":{"s":false}})");
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(lock->files, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(lock->checkouts, (std::set<std::string>{"x", "y"}));
  // A stored false is not the same as an absent key, so the entry has to survive reading. If it
  // were dropped, at would throw and fail the test.
  EXPECT_EQ(lock->recatalogue.at("s"), false);
  EXPECT_EQ(lock->layout, std::nullopt);
  EXPECT_TRUE(lock->history.empty());
}

// Absent optionals follow a rule of their own in each record. A pin's digest and a described
// service's description are written as null, while an entry's files and backup and a rendering's
// last two values are left out.
TEST(LockRecords, WriteTheirKeysByTheirRules) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and must come out with
  // all its digits. The pin map is given as wendle, db, gateway, Db and comes out as Db, db,
  // gateway, wendle, because capitals sort before small letters by byte value.
  const std::vector<std::pair<std::string, std::string>> table{
      {render_compact_json(write_pin_json(Pin{"i", std::nullopt})), R"({"image":"i","digest":null})"},
      {render_compact_json(write_entry_json(Entry{1, "r", {}, std::nullopt, std::nullopt})), R"({"at":1,"reason":"r","services":{}})"},
      {render_compact_json(write_entry_json(Entry{1, "", {}, "f", "b"})), R"({"at":1,"reason":"","services":{},"files":"f","backup":"b"})"},
      {render_compact_json(write_frozen_json(Frozen{18446744073709551615u})), R"({"at":18446744073709551615})"},
      {render_compact_json(write_described_json(Described{"i", std::nullopt})), R"({"image":"i","description":null})"},
      {render_compact_json(write_rendering_json(Rendering{"f", "c", std::nullopt, std::nullopt})), R"({"from":"f","config":"c"})"},
      {render_compact_json(write_rendering_json(Rendering{"f", "c", std::nullopt, "a"})), R"({"from":"f","config":"c","apart":"a"})"},
      {render_compact_json(write_pin_map_json({{"wendle", Pin{"w", std::nullopt}}, {"db", Pin{"d", std::nullopt}},
                                               {"gateway", Pin{"g", std::nullopt}}, {"Db", Pin{"D", std::nullopt}}})),
       R"({"Db":{"image":"D","digest":null},"db":{"image":"d","digest":null},"gateway":{"image":"g","digest":null},"wendle":{"image":"w","digest":null}})"},
      {json_document_text(write_frozen_map_json({})), "{}\n"},
  };
  for (const auto& [written, expected] : table) EXPECT_EQ(written, expected);
}

// Names are matched exactly: Pins differs in case, pin lacks a letter and history has a trailing
// space, so these three are skipped like any unknown key.
TEST(LockRecords, ReadTheKeysThatNameAFieldExactlyAndSkipOthers) {
  // A value no field of the lock accepts: a key that names a field fails on it, any other is skipped.
  const std::vector<std::pair<std::string, bool>> table{
      {"version", true}, {"layout", true},       {"pins", true},        {"recatalogue", true},
      {"checkouts", true}, {"unfinished", true}, {"history", true},     {"Pins", false},
      {"pin", false},     {"history ", false},   {"awaiting_key", true}, {"described", true},
  };
  for (const auto& [key, names_a_field] : table) {
    // The added version satisfies the required field, so a skipped key gives ok and not a missing
    // field message. When the key under test is version itself, the reader fails on -1 before it
    // reaches the second one.
    const std::string outcome = run(Reader::lock, R"({")" + key + R"(":-1,"version":1})");
    if (names_a_field) {
      // Messages about a wrong type or value contain this word, while those about a missing or
      // duplicate field do not, so a failure for one of those reasons is not mistaken for the
      // right one.
      EXPECT_NE(outcome.find("expected"), std::string::npos) << key << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, "ok") << key;
    }
  }
}

// Unlike the lock, this record writes its four keys even when there is nothing in them: layout and
// generated_by become null and the two maps become empty objects. Both the empty and the filled
// record then have to come back equal.
TEST(GenerationRecord, RoundTripsAndWritesItsFourKeys) {
  Record record{std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(render_compact_json(write_generation_record_json(record)),
            R"({"layout":null,"generated_by":null,"files":{},"pins":{}})");
  const Record full{4, "0.20.0", {{"b", "2"}, {"a", "1"}}, {{"db", Pin{"postgres", "sha256:1"}}}};
  for (const Record& r : {record, full}) {
    // Reads back the pretty form, while the check above uses the compact one, so the two layouts
    // are both exercised.
    const auto back = parse_generation_record(render_pretty_json(write_generation_record_json(r)));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
}

}  // namespace
}  // namespace zimbrel::records
