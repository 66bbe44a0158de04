/*
 * Checks the JSON reading layer: which texts it accepts, what values they give, and the exact
 * message and point of a failure. A table of cases names a reader by enum; run() makes the
 * matching object, reads the text as a whole document and returns "ok" or the shown error, so one
 * loop covers different record types. Other tests look at the values read, at a JsonReader driven
 * by hand, and at records read from JSON parsed beforehand. That last mode follows the same field
 * rules but has no positions, sees keys sorted and without repeats, and words some errors
 * differently.
 */
#include "records/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "records/device_grant.hpp"
#include "records/json_documents.hpp"
#include "records/json_record.hpp"
#include "records/registry_file.hpp"
#include "records/reporter_state.hpp"
#include "unit/records/json_test_records.hpp"

namespace zimbrel::records {
namespace {

using testing::Sample;
using testing::Shade;
using testing::Single;
using testing::Strict;

// Names the target type and rules for a table row, since a row cannot hold a template argument.
// `single` and `single_object` read the same type under different specs.
enum class Reader { value, registry, record, reporter, sample, strict, single, single_object };

// Reads with a plain function. T is deduced from both `out` and the function pointer, so the two
// must name the same record type. The error comes back as shown, with its position, and what was
// read stays with the caller.
template <class T>
std::string outcome(std::string_view text, T& out, bool (*read)(JsonReader&, T&)) {
  ReadingError error;
  if (!read_json_document(text, out, error, read)) return error.to_string();
  return "ok";
}

// Reads by a record spec instead of a named function. The spec is captured by the lambda, and a
// capturing lambda cannot become the function pointer that outcome() takes, so this calls
// read_json_document itself.
template <class T>
std::string outcome_of(std::string_view text, const RecordSpec<T>& spec) {
  T out{};
  ReadingError error;
  const bool ok = read_json_document(text, out, error, [&](JsonReader& r, T& o) { return read_json_record(r, o, spec); });
  return ok ? "ok" : error.to_string();
}

// Each branch makes its own target object and drops it after reading, because only success or the
// error text counts here. The values are checked in the tests further down.
std::string run(Reader reader, std::string_view text) {
  switch (reader) {
    // A bare JSON value has no fields to match, so it goes through its own document reader and not
    // through outcome().
    case Reader::value: {
      nlohmann::json value;
      ReadingError error;
      return read_json_value_document(text, value, error) ? "ok" : error.to_string();
    }
    case Reader::registry: {
      RegistryFile file;
      return outcome(text, file, read_registry_file_json);
    }
    case Reader::record: {
      DeploymentRecord record;
      return outcome(text, record, read_deployment_record_json);
    }
    case Reader::reporter: {
      ReporterState state;
      return outcome(text, state, read_reporter_state_json);
    }
    // std::type_identity carries the type as an empty tag, so overload resolution finds the spec
    // without a Sample having to be made.
    case Reader::sample: return outcome_of(text, json_record_spec(std::type_identity<Sample>{}));
    case Reader::strict: return outcome_of(text, json_record_spec(std::type_identity<Strict>{}));
    case Reader::single: return outcome_of(text, json_record_spec(std::type_identity<Single>{}));
    // The type is the one from the line above, but this spec refuses the array form: `["v"]` is a
    // wrong type here, while Reader::single goes by the number of elements.
    case Reader::single_object: return outcome_of(text, testing::single_object_only_spec());
  }
  // Each enumerator returns inside the switch. This covers a value outside them, so the function
  // has a result on that path too.
  return "unreachable";
}

// One row of the table. The texts are std::string because several rows build them at run time,
// some with 200,000 brackets.
struct Case {
  const char* what;
  Reader reader;
  std::string text;
  std::string expected;  // "ok", or the error as shown
};

// The six required keys of a deployment record, without braces. The last value must stay three
// characters long, quotes included: the `text given a number` row cuts it off with size() - 3 and
// puts 5 in its place. The length matters as well, since the brace, the remaining 71 characters
// and the digit give that row's column 73.
const std::string record_keys = R"("id":"i","name":"n","path":"/p","kind":"hub","project":"p","createdAt":"t")";
// The length of this text, 53 characters, is part of an expected column: the opening brace, these
// keys and a comma make 55, so the closing brace of the trailing comma row is character 56.
const std::string reporter_keys = R"("client_id":"c","refresh_token":"r","seeded_from":"s")";

// Each text is read whole by one reader; the error is compared with its position.
const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // Syntax messages and their points.
      {"empty text", Reader::value, "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", Reader::registry, "  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"empty text, record", Reader::reporter, "", "EOF while parsing a value at line 1 column 0"},
      {"list cut short", Reader::value, "[1", "EOF while parsing a list at line 1 column 2"},
      {"list open only", Reader::value, "[", "EOF while parsing a list at line 1 column 1"},
      {"list cut after comma", Reader::value, "[1,", "EOF while parsing a value at line 1 column 3"},
      {"object cut short", Reader::value, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"object open only", Reader::value, "{", "EOF while parsing an object at line 1 column 1"},
      {"object cut after key", Reader::value, R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object cut after colon", Reader::value, R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"object cut after comma", Reader::value, R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"string cut short", Reader::value, R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"escape cut short", Reader::value, R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {"hex escape cut short", Reader::value, R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"surrogate pair cut short", Reader::value, R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"missing colon", Reader::value, R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing list comma", Reader::value, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing object comma", Reader::value, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"literal cut short", Reader::value, "nul", "EOF while parsing a value at line 1 column 3"},
      {"literal misspelt", Reader::value, "nulx", "expected ident at line 1 column 4"},
      {"true misspelt", Reader::value, "[tru ]", "expected ident at line 1 column 5"},
      {"false misspelt", Reader::value, "fals", "EOF while parsing a value at line 1 column 4"},
      {"no value", Reader::value, "x", "expected value at line 1 column 1"},
      {"no value in list", Reader::value, "[1,x]", "expected value at line 1 column 4"},
      {"comma first in list", Reader::value, "[,1]", "expected value at line 1 column 2"},
      {"invalid escape", Reader::value, R"("\x")", "invalid escape at line 1 column 3"},
      {"invalid hex digit", Reader::value, R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"leading zero", Reader::value, "01", "invalid number at line 1 column 2"},
      {"minus alone", Reader::value, "-a", "invalid number at line 1 column 2"},
      {"minus at the end", Reader::value, "-", "EOF while parsing a value at line 1 column 1"},
      {"no digit after point", Reader::value, "1.x", "invalid number at line 1 column 3"},
      {"point at the end", Reader::value, "[1.", "EOF while parsing a value at line 1 column 3"},
      {"no digit in exponent", Reader::value, "1e+x", "invalid number at line 1 column 4"},
      {"exponent at the end", Reader::value, "1e", "EOF while parsing a value at line 1 column 2"},
      {"number too large", Reader::value, "[1e400]", "number out of range at line 1 column 6"},
      {"exponent beyond 32 bits", Reader::value, "[1e99999999999]", "number out of range at line 1 column 13"},
      {"tiny number reads as zero", Reader::value, "[1e-400, 0e99999999999, -1e-99999999999]", "ok"},
      {"raw tab in a string", Reader::value, "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in a string", Reader::value, "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"key not a string", Reader::value, "{1:2}", "key must be a string at line 1 column 2"},
      {"lone trailing surrogate", Reader::value, R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"surrogate without its pair", Reader::value, R"("\uD800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"surrogate then a letter", Reader::value, R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {"surrogate then another escape", Reader::value, R"("\uD800\n")",
       "unexpected end of hex escape at line 1 column 9"},
      {"surrogate pair", Reader::value, R"("\uD83D\uDE00")", "ok"},
      {"trailing comma in list", Reader::value, "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", Reader::value, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"trailing characters", Reader::value, "{} x", "trailing characters at line 1 column 4"},
      {"second value", Reader::value, "1 2", "trailing characters at line 1 column 3"},
      {"127 levels", Reader::value, std::string(127, '[') + std::string(127, ']'), "ok"},
      {"128th level", Reader::value, std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"128th level in objects", Reader::value, [] {
         // Each level adds the five characters `{"a":`, so the 128th brace stands at 127 * 5 + 1 =
         // 636, where the limit of 127 open levels is passed. Closing braces are not needed, since
         // reading stops there. The lambda is called on the spot to supply the row's text.
         std::string text;
         for (int i = 0; i < 128; ++i) text += "{\"a\":";
         return text;
       }(), "recursion limit exceeded at line 1 column 636"},
      {"200,000 levels", Reader::value, std::string(200'000, '[') + std::string(200'000, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"200,000 levels in a record", Reader::reporter, R"({"x":)" + std::string(200'000, '['),
       "recursion limit exceeded at line 1 column 132"},

      // The closing rule on records.
      {"white space after the record", Reader::reporter, "{" + reporter_keys + "}\n  \t\r\n", "ok"},
      {"a word after the record", Reader::reporter, "{" + reporter_keys + "}\n  x",
       "trailing characters at line 2 column 3"},

      // Object form: keys, duplicates, unknown and missing keys.
      {"registry reads", Reader::registry, R"({"version":1,"deviceId":"","deployments":[]})", "ok"},
      {"record with the six required keys", Reader::record, "{" + record_keys + "}", "ok"},
      {"optional key null", Reader::record, "{" + record_keys + R"(,"coordServer":null})", "ok"},
      {"keys in another order", Reader::reporter, R"({"seeded_from":"s","client_id":"c","refresh_token":"r"})", "ok"},
      {"first missing key in declared order", Reader::record, R"({"id":"i","name":"n","path":"p","kind":"k"})",
       "missing field `project` at line 1 column 43"},
      {"missing keys named in declared order, not text order", Reader::record, R"({"createdAt":"t","kind":"k"})",
       "missing field `id` at line 1 column 28"},
      {"missing key in a record on line 2", Reader::registry,
       "{\"version\":1,\"deviceId\":\"d\",\"deployments\":[\n  {\"id\":\"i\"}\n]}",
       "missing field `name` at line 2 column 12"},
      {"duplicate key", Reader::registry, R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {"duplicate key with equal values", Reader::reporter, R"({"client_id":"c","client_id":"c"})",
       "duplicate field `client_id` at line 1 column 28"},
      {"duplicate key after null", Reader::record, R"({"identifier":null,"identifier":"x"})",
       "duplicate field `identifier` at line 1 column 31"},
      {"duplicate key before white space and colon", Reader::record, R"({"id":"a", "id" :"b"})",
       "duplicate field `id` at line 1 column 16"},
      {"escaped key is the same key", Reader::record, R"({"id":"a","\u0069d":"b"})",
       "duplicate field `id` at line 1 column 19"},
      {"key in other capitals names no field", Reader::record,
       R"({"ID":"i","name":"n","path":"p","kind":"k","project":"p","createdAt":"t"})", "missing field `id` at line 1 column 73"},
      {"key in another style names no field", Reader::record,
       R"({"id":"i","name":"n","path":"p","kind":"k","project":"p","created_at":"t"})",
       "missing field `createdAt` at line 1 column 74"},
      {"unknown key with nested value is skipped", Reader::record,
       R"({"x":[{"a":[1,{"b":null}]},-2.5e3,"s"],)" + record_keys + "}", "ok"},
      {"unknown key with malformed value", Reader::record, R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {"unknown key with a trailing comma inside", Reader::reporter, R"({"x":[1,],)" + reporter_keys + "}",
       "trailing comma at line 1 column 9"},
      {"skipped values count toward the nesting limit", Reader::registry, R"({"x":)" + std::string(127, '['),
       "recursion limit exceeded at line 1 column 132"},
      {"skipped values within the limit", Reader::reporter,
       R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "," + reporter_keys + "}", "ok"},
      {"unknown key refused", Reader::strict, R"({"alpha":true,"delta":1})",
       "unknown field `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 column 21"},
      {"every key defaulted", Reader::strict, "{}", "ok"},
      {"object cut inside a record", Reader::reporter, R"({"client_id":"c")", "EOF while parsing an object at line 1 column 16"},
      {"trailing comma inside a record", Reader::reporter, "{" + reporter_keys + ",}", "trailing comma at line 1 column 56"},
      {"key not a string in a record", Reader::reporter, R"({client_id:"c"})", "key must be a string at line 1 column 2"},
      {"missing comma in a record", Reader::reporter, R"({"client_id":"c" "x":1})", "expected `,` or `}` at line 1 column 18"},

      // Wrong JSON types: a scalar points after itself, an array or object before its bracket.
      {"text given a number", Reader::record, "{" + record_keys.substr(0, record_keys.size() - 3) + "5}",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {"text given null", Reader::reporter, R"({"client_id":"c","refresh_token":"r","seeded_from":null})",
       "invalid type: null, expected a string at line 1 column 55"},
      {"text given an array", Reader::reporter, R"({"client_id":[1]})",
       "invalid type: sequence, expected a string at line 1 column 13"},
      {"text given an object", Reader::reporter, R"({"client_id":{}})", "invalid type: map, expected a string at line 1 column 13"},
      {"text given a boolean", Reader::reporter, R"({"client_id":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 18"},
      {"u8 above range", Reader::registry, R"({"version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"u8 negative", Reader::registry, R"({"version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"u8 with a fraction", Reader::registry, R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
      {"u8 whole float", Reader::registry, R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {"u8 with an exponent", Reader::registry, R"({"version":1e20})",
       "invalid type: floating point `1e20`, expected u8 at line 1 column 15"},
      {"u8 minus zero", Reader::registry, R"({"version":-0})",
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
      {"integer beyond 64 bits", Reader::registry, R"({"version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 31"},
      {"u8 as a string", Reader::registry, R"({"version":"1"})",
       "invalid type: string \"1\", expected u8 at line 1 column 14"},
      {"found string shown escaped", Reader::registry, R"({"version":"a\"b\\c\n\u0001"})",
       R"(invalid type: string "a\"b\\c\n\u{1}", expected u8 at line 1 column 28)"},
      {"u8 as null", Reader::registry, R"({"version":null})", "invalid type: null, expected u8 at line 1 column 15"},
      {"u8 as an array", Reader::registry, R"({"version":[]})", "invalid type: sequence, expected u8 at line 1 column 11"},
      {"record given null", Reader::registry, "null", "invalid type: null, expected struct RegistryFile at line 1 column 4"},
      {"record given a number", Reader::registry, " 5", "invalid type: integer `5`, expected struct RegistryFile at line 1 column 2"},
      {"record given a text", Reader::reporter, R"("x")", "invalid type: string \"x\", expected struct ReporterState at line 1 column 3"},
      {"record given a misspelt literal", Reader::reporter, "nope", "expected ident at line 1 column 2"},
      {"record given no value", Reader::reporter, "]", "expected value at line 1 column 1"},
      {"list element of the wrong type", Reader::registry, R"({"version":1,"deviceId":"d","deployments":["x"]})",
       "invalid type: string \"x\", expected struct DeploymentRecord at line 1 column 46"},
      {"list given null", Reader::registry, R"({"deployments":null})",
       "invalid type: null, expected a sequence at line 1 column 19"},
      {"list given an object", Reader::registry, R"({"deployments":{}})",
       "invalid type: map, expected a sequence at line 1 column 15"},
      {"type error before a missing key", Reader::registry, R"({"version":"x"})",
       "invalid type: string \"x\", expected u8 at line 1 column 14"},

      // Array form.
      {"registry as an array", Reader::registry, R"([1,"d",[]])", "ok"},
      {"registry array too short", Reader::registry, R"([1,"d"])",
       "invalid length 2, expected struct RegistryFile with 3 elements at line 1 column 7"},
      {"record array of six", Reader::record, R"(["a","b","c","d","e","f"])",
       "invalid length 6, expected struct DeploymentRecord with 9 elements at line 1 column 25"},
      {"record array with three nulls", Reader::record, R"(["a","b","c","d","e","f",null,null,null])", "ok"},
      {"reporter array", Reader::reporter, R"(["a","b","c"])", "ok"},
      {"reporter array too short", Reader::reporter, R"(["a", "b"])",
       "invalid length 2, expected struct ReporterState with 3 elements at line 1 column 10"},
      {"array one element too long", Reader::reporter, R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
      {"array with a trailing comma", Reader::reporter, R"(["a","b","c",])", "trailing comma at line 1 column 14"},
      {"array element of the wrong type", Reader::reporter, R"(["a",2,"c"])",
       "invalid type: integer `2`, expected a string at line 1 column 6"},
      {"array of one field", Reader::single, "[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"object form only", Reader::single_object, R"(["v"])", "invalid type: sequence, expected struct Single at line 1 column 0"},
      {"object form only reads objects", Reader::single_object, R"({"value":"v"})", "ok"},
      {"defaulted fields may be left out at the end", Reader::sample, R"(["a",null])", "ok"},
      {"an optional field needs its element", Reader::sample, R"(["a"])",
       "invalid length 1, expected struct Sample with 10 elements at line 1 column 5"},
      {"all fields defaulted: empty array", Reader::strict, "[]", "ok"},
      {"all fields defaulted: full array", Reader::strict, "[true,false,true]", "ok"},
      {"all fields defaulted: one too many", Reader::strict, "[true,false,true,true]",
       "trailing characters at line 1 column 18"},

      // Null: none only for an optional value.
      {"optional text null", Reader::sample, R"({"name":"a","note":null})", "ok"},
      {"optional text misspelt null", Reader::sample, R"({"name":"a","note":nul})", "expected ident at line 1 column 23"},
      {"defaulted value null", Reader::sample, R"({"name":"a","count":null})",
       "invalid type: null, expected u32 at line 1 column 24"},
      {"required value null", Reader::sample, R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"defaulted list null", Reader::sample, R"({"name":"a","steps":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {"defaulted map null", Reader::sample, R"({"name":"a","labels":null})",
       "invalid type: null, expected a map at line 1 column 25"},
      {"defaulted boolean misspelt", Reader::sample, R"({"name":"a","on":tru})", "expected ident at line 1 column 21"},
      {"defaulted boolean given a number", Reader::sample, R"({"name":"a","on":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 18"},

      // Enumerations of names, as a text or as an object of one key holding null.
      {"name as text", Reader::sample, R"({"name":"a","shade":"light-blue"})", "ok"},
      {"name in other capitals", Reader::sample, R"({"name":"a","shade":"Red"})",
       "unknown variant `Red`, expected one of `red`, `light-blue`, `dark` at line 1 column 25"},
      {"unknown name of two", Reader::sample, R"({"name":"a","side":"up"})",
       "unknown variant `up`, expected `left` or `right` at line 1 column 23"},
      {"unknown name of one", Reader::sample, R"({"name":"a","only":"other"})",
       "unknown variant `other`, expected `only` at line 1 column 26"},
      {"name as an object", Reader::sample, R"({"name":"a","shade":{"dark":null}})", "ok"},
      {"name object with a value", Reader::sample, R"({"name":"a","shade":{"dark":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 29"},
      {"name object with an unknown name", Reader::sample, R"({"name":"a","shade":{"Dark":null}})",
       "unknown variant `Dark`, expected one of `red`, `light-blue`, `dark` at line 1 column 27"},
      {"name object empty", Reader::sample, R"({"name":"a","shade":{}})", "expected value at line 1 column 22"},
      {"name object with two keys", Reader::sample, R"({"name":"a","shade":{"dark":null,"red":null}})",
       "expected value at line 1 column 32"},
      {"name object with a key not a string", Reader::sample, R"({"name":"a","shade":{1:null}})",
       "key must be a string at line 1 column 22"},
      {"name object cut short", Reader::sample, R"({"name":"a","shade":{"dark":null)", "EOF while parsing an object at line 1 column 32"},
      {"name given a number", Reader::sample, R"({"name":"a","shade":5})", "expected value at line 1 column 21"},
      {"name given null", Reader::sample, R"({"name":"a","shade":null})", "expected value at line 1 column 21"},
      {"name given an array", Reader::sample, R"({"name":"a","shade":["red"]})", "expected value at line 1 column 21"},

      // Maps, sets and lists.
      {"map with a repeated key", Reader::sample, R"({"name":"a","labels":{"a":"1","a":"2"}})", "ok"},
      {"map value of the wrong type", Reader::sample, R"({"name":"a","labels":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
      {"map with a trailing comma", Reader::sample, R"({"name":"a","labels":{"a":"1",}})", "trailing comma at line 1 column 31"},
      {"set with a repeated text", Reader::sample, R"({"name":"a","tags":["b","a","b"]})", "ok"},
      {"set element of the wrong type", Reader::sample, R"({"name":"a","tags":["b",null]})",
       "invalid type: null, expected a string at line 1 column 28"},
      {"u32 list third element too large", Reader::sample, R"({"name":"a","steps":[1,2,4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {"u32 list holding a float", Reader::sample, R"({"name":"a","steps":[1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {"u32 list holding a negative", Reader::sample, R"({"name":"a","steps":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"u32 list largest value", Reader::sample, R"({"name":"a","steps":[0,4294967295]})", "ok"},
      {"list cut short in a record", Reader::sample, R"({"name":"a","steps":[1)", "EOF while parsing a list at line 1 column 22"},
      {"list missing comma in a record", Reader::sample, R"({"name":"a","steps":[1 2]})",
       "expected `,` or `]` at line 1 column 24"},
  };
  return table;
}

// The rows also settle which of several faults is reported: the first one met in the text, with
// missing keys looked for only at the closing bracket and then named in declared order.
// `{"createdAt":"t","kind":"k"}` lacks four keys and names `id`, the first declared.
TEST(JsonReadingFrame, GivesTheMessageAndPointOfEveryFault) {
  // Nesting is counted over the whole document, records and skipped values alike. In the rows that
  // begin with `{"x":` the brace is level one, so 126 lists still fit and the 127th fails, at
  // column 5 + 127 = 132.
  for (const Case& c : cases()) {
    // Adds the row's name to a failure, which would otherwise show the same source line for the
    // whole table.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.reader, c.text), c.expected);
  }
}

TEST(JsonReadingFrame, ReadsValuesAsTheyAreWritten) {
  Sample sample;
  ReadingError error;
  // read_json_document wants a step that takes just a reader and a target, so the spec is bound
  // here. Both documents below are read with it.
  const auto read = [](JsonReader& r, Sample& s) { return read_json_record(r, s, json_record_spec(std::type_identity<Sample>{})); };
  ASSERT_TRUE(read_json_document(
      R"({"name":"\u0041b\/\t","shade":{"dark":null},"labels":{"b":"x","a":"1","a":"2"},"tags":["b","a","b"],"steps":[3,1],"note":null})",
      sample, error, read))
      << error.to_string();
  EXPECT_EQ(sample.name, "Ab/\t");
  EXPECT_EQ(sample.note, std::nullopt);
  EXPECT_EQ(sample.count, 7u) << "an absent defaulted field takes its default";
  EXPECT_TRUE(sample.on);
  EXPECT_EQ(sample.shade, Shade::dark);
  // Map keys are data and not fields, so `a` may come twice without a duplicate error, and the
  // later value stays.
  EXPECT_EQ(sample.labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  // The repeated "b" collapses in the set, whereas `steps` below keeps the order it was written
  // in.
  EXPECT_EQ(sample.tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(sample.steps, (std::vector<std::uint32_t>{3, 1}));

  Sample short_form;
  // The elements fill name, note and count in that order. `note` may be null but has no default,
  // so an array that ends before it is refused. `count` and the fields after it have defaults and
  // may be left out at the end.
  ASSERT_TRUE(read_json_document(R"(["n", "x", 9])", short_form, error, read)) << error.to_string();
  EXPECT_EQ(short_form.note, "x");
  EXPECT_EQ(short_form.count, 9u);
  EXPECT_TRUE(short_form.on) << "a missing trailing element takes its default";
}

TEST(JsonReadingFrame, ReadsOptionalValues) {
  // Each of these three lambdas reads one optional value straight through its codec, with no
  // record around it. The result is the value as text, "none" for null, or the shown error.
  const auto text_of = [](const std::string& text) {
    // The reader works on the caller's text and can hand out views into it, so `text` has to
    // outlive the reader.
    JsonReader reader(text);
    std::optional<std::string> out;
    if (!JsonCodec<std::optional<std::string>>::read(reader, out)) return reader.error().to_string();
    return out.value_or("none");
  };
  const auto u32_of = [](const std::string& text) {
    JsonReader reader(text);
    std::optional<std::uint32_t> out;
    if (!JsonCodec<std::optional<std::uint32_t>>::read(reader, out)) return reader.error().to_string();
    return out ? std::to_string(*out) : std::string("none");
  };
  const auto u64_of = [](const std::string& text) {
    JsonReader reader(text);
    std::optional<std::uint64_t> out;
    if (!JsonCodec<std::optional<std::uint64_t>>::read(reader, out)) return reader.error().to_string();
    return out ? std::to_string(*out) : std::string("none");
  };
  // White space before the value is passed over before the reader decides between null and a
  // value.
  EXPECT_EQ(text_of(" null"), "none");
  EXPECT_EQ(text_of(R"("x")"), "x");
  // A first letter n commits the reader to null, so this is a misspelt literal, reported at its
  // second letter, and not a wrong type.
  EXPECT_EQ(text_of("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(text_of(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_of("1"), "invalid type: integer `1`, expected a string at line 1 column 1");
  EXPECT_EQ(u32_of("4294967295"), "4294967295");
  EXPECT_EQ(u32_of("null"), "none");
  // One more than the largest u32. The column is 10 because all ten digits are read before the
  // range is judged.
  EXPECT_EQ(u32_of("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // The largest u64 has to arrive exactly. A detour through a double would round it up to 2^64.
  EXPECT_EQ(u64_of("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64_of("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
}

TEST(JsonReadingFrame, TakesPlainKeysWhereTheyStandAndDecodesTheOthers) {
  struct Case {
    std::string text;
    std::string key;
    bool copied;
  };
  // A key is used in place only if it has neither escapes nor bytes outside ASCII. The accented
  // key is valid UTF-8 and comes out unchanged, yet it still counts as copied. The byte FF cannot
  // occur in UTF-8 and becomes EF BF BD, the replacement character.
  const Case cases[] = {
      {R"({"plain_key":1})", "plain_key", false},
      {R"({"":1})", "", false},
      {R"({"a\u0062c":1})", "abc", true},
      {R"({"tab\t":1})", "tab\t", true},
      {"{\"caf\xc3\xa9\":1}", "caf\xc3\xa9", true},
      {"{\"bad\xff\":1}", "bad\xef\xbf\xbd", true},
  };
  for (const Case& c : cases) {
    // The reader refers to the text inside the table row, which is what lets the address check
    // below compare against `c.text`.
    JsonReader reader(c.text);
    // Keys can only be read inside an object, so the opening brace is consumed first.
    ASSERT_TRUE(reader.begin_container()) << c.text;
    // True because no key of this object has been read yet, so no comma is due before the next
    // one.
    bool first = true;
    std::string_view key;
    // The result is 1 for a key and -1 for a failure. The comparison has to be with 1, because -1
    // would also count as true.
    ASSERT_EQ(reader.next_key(first, key), 1) << c.text << ": " << reader.error().to_string();
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(reader.key_copied(), c.copied) << c.text;
    if (!c.copied) {
      // For const char pointers EXPECT_EQ compares addresses, not characters, so an equal text in
      // another buffer would fail. The key starts at index 2, after the brace and the opening
      // quote.
      EXPECT_EQ(key.data(), c.text.data() + 2) << c.text << ": refers to the text";
    }
    // offset() counts from zero, so stopping right after the closing quote puts it on the colon,
    // which is not consumed yet. find() returns the first colon in the text, so a key in this
    // table must not contain one.
    EXPECT_EQ(reader.offset(), c.text.find(':')) << c.text << ": stops after the closing quote";
  }
  // A key cut short or holding a raw control character fails as any string does.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"abc)", "EOF while parsing a string at line 1 column 5"},
           {"{\"a\tb\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
       }) {
    // `text` refers into the temporary vector, which lives until the loop ends, so the reader's
    // text stays valid.
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_container());
    bool first = true;
    std::string_view key;
    // The failure shows only as -1 here, and the message and point are fetched from error(). The
    // cut key is reported at its last character, column 5, and the raw tab at its own, column 4.
    EXPECT_EQ(reader.next_key(first, key), -1) << text;
    EXPECT_EQ(reader.error().to_string(), message) << text;
  }
}

TEST(JsonReadingFrame, ReplacesBytesThatAreNotUtf8) {
  // The literal is split after \xFF because a hex escape takes in all the hex digits that follow,
  // and `b` is one. The expected client_id is split for the same reason.
  const auto state = parse_reporter_state("{\"client_id\":\"a\xFF" "b\",\"refresh_token\":\"\xE2\x82\",\"seeded_from\":\"\xC3\xA9\"}");
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_EQ(state->client_id, "a\xEF\xBF\xBD" "b");
  // E2 82 begins a three-byte character whose last byte is missing. The two bytes together become
  // one replacement character.
  EXPECT_EQ(state->refresh_token, "\xEF\xBF\xBD");
  EXPECT_EQ(state->seeded_from, "\xC3\xA9");
  // C0 cannot begin a character and AF cannot stand alone, so each is replaced by itself and two
  // bytes give two replacements. The valid four-byte character at the end passes unchanged.
  EXPECT_EQ(valid_utf8("/home/\xC0\xAFx/\xF0\x9F\x98\x80"), "/home/\xEF\xBF\xBD\xEF\xBF\xBDx/\xF0\x9F\x98\x80");
}

TEST(JsonValue, ParsesIntoSortedObjectsWithTheLaterOfRepeatedKeys) {
  // The first `b` holds 1 and is overwritten by the later list. No duplicate error arises, because
  // a plain value has no declared fields.
  const auto value = parse_json_value(R"([1, {"b": 1, "a": 2, "b": [true, null]}])");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  // nlohmann objects are sorted by key, so `a` comes out first although `b` was written first.
  EXPECT_EQ(value->dump(), R"([1,{"a":2,"b":[true,null]}])");
}

TEST(JsonValue, KeepsTheKindOfEveryNumber) {
  // Covers the three ways a number is stored, unsigned, signed and floating point, with the values
  // at both ends of the 64-bit range and one just past the top.
  const auto value = parse_json_value("[5, -5, 1.5, -0, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1E2]");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  const auto& v = *value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), -5);
  // is_number_integer() is also true for unsigned values, so the second half of the condition is
  // what shows that -5 is stored as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_EQ(v[2].get<double>(), 1.5);
  // An integer has no minus zero, so `-0` is kept as a float and its sign survives. This is also
  // why a u8 field refuses `-0` as floating point.
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_EQ(v[4].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(v[5].get<std::int64_t>(), INT64_MIN);
  // 2^64 is one more than an unsigned 64-bit integer can hold, so it falls back to a float. As a
  // power of two it is exact in a double, which is why the next line can compare for equality.
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_EQ(v[6].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(v[7].get<double>(), 100.0);
  // The doubled backslashes leave the escapes for the JSON reader to decode, and the surrogate
  // pair becomes one character of four UTF-8 bytes. EXPECT_FALSE around `!=` passes when both
  // sides are equal.
  EXPECT_FALSE(parse_json_value("\"\\uD83D\\uDE00\"").value().get<std::string>() != "\xF0\x9F\x98\x80");
}

TEST(JsonValue, ShowsFloatsInTheirShortestForm) {
  // The rows mark where the form changes: 1e15 and 0.00001 are still written out, while 1e16 and
  // 0.000001 get an exponent. Whole numbers written out end in `.0`, which tells them apart from
  // integers in a message, and minus zero keeps its sign. The digits are the fewest that lead back
  // to the same double, so 2^64 shows as 1.8446744073709552e19.
  const std::vector<std::pair<double, std::string>> table{
      {1.5, "1.5"},         {1.0, "1.0"},           {-2.5, "-2.5"},  {1e20, "1e20"},
      {1e16, "1e16"},       {1e15, "1000000000000000.0"}, {123.456, "123.456"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"},   {0.000001, "1e-6"}, {1.2345e-7, "1.2345e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"},
  };
  for (const auto& [value, text] : table) EXPECT_EQ(json_float_text(value), text) << text;
}

// Answers read from a value parsed before (here the token endpoint's): keys in byte order, no positions.
TEST(JsonValueMode, FollowsTheRecordRulesWithoutPositions) {
  struct ValueCase {
    const char* what;
    std::string json;
    std::string expected;
  };
  // Parsing beforehand changes two outcomes. A repeated key has collapsed, so the wrongly typed
  // first `access_token` is not seen at all. Keys are visited sorted, so with both tokens wrong
  // the error is about `access_token` and its integer 2, although `refresh_token` comes first in
  // the text.
  const std::vector<ValueCase> table{
      {"reads", R"({"access_token":"a","refresh_token":"r","expires_in":5,"x":[1]})", "ok"},
      {"missing key", R"({"refresh_token":"r","expires_in":5})", "missing field `access_token`"},
      {"keys visited in byte order", R"({"refresh_token":1,"access_token":2})", "invalid type: integer `2`, expected a string"},
      {"a repeated key collapses to the later value", R"({"access_token":1,"access_token":"a"})", "ok"},
      {"array form", R"(["a","r",5])", "ok"},
      {"array too short", R"([])", "invalid length 0, expected struct TokenResponse with 3 elements"},
      {"array too long", R"(["a","r",5,"t"])", "invalid length 4, expected fewer elements in array"},
      {"wrong type", "null", "invalid type: null, expected struct TokenResponse"},
      {"float", R"({"access_token":1e20})", "invalid type: floating point `1e20`, expected a string"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const auto value = parse_json_value(c.json);
    // The faults in this table concern the record and not the syntax, so each text has to parse
    // before the reader under test can run on it.
    ASSERT_TRUE(value.has_value());
    TokenResponse answer;
    ReadingError error;
    const bool ok = read_token_response(*value, answer, error);
    EXPECT_EQ(ok ? "ok" : error.to_string(), c.expected);
    if (!ok) {
      EXPECT_EQ(error.line, 0u);
    }
  }
}

TEST(JsonValueMode, ReadsEveryKindOfField) {
  struct ValueCase {
    const char* what;
    std::string json;
    std::string expected;
  };
  // Checks on fields match those made on text, apart from the wording for names. A number, or an
  // object of two keys, is a plain `expected value` in text; here each gets a message of its own.
  // A single-key object with a value other than null is refused in the same words in both modes.
  const std::vector<ValueCase> table{
      {"reads", R"({"name":"a","shade":{"dark":null},"labels":{"a":"1"},"tags":["b","a"],"steps":[1],"count":3})", "ok"},
      {"u32 too large", R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 float", R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"unknown name", R"({"name":"a","shade":"Red"})", "unknown variant `Red`, expected one of `red`, `light-blue`, `dark`"},
      {"name object with a value", R"({"name":"a","shade":{"red":1}})", "invalid type: integer `1`, expected unit"},
      {"name object with two keys", R"({"name":"a","shade":{"red":null,"dark":null}})",
       "invalid value: map, expected map with a single key"},
      {"name given a number", R"({"name":"a","shade":1})", "invalid type: integer `1`, expected string or map"},
      {"map given a list", R"({"name":"a","labels":[]})", "invalid type: sequence, expected a map"},
      {"list given null", R"({"name":"a","steps":null})", "invalid type: null, expected a sequence"},
      {"optional given null", R"({"name":"a","note":null})", "ok"},
      {"defaulted given null", R"({"name":"a","on":null})", "invalid type: null, expected a boolean"},
      {"optional needs its element", R"(["a"])", "invalid length 1, expected struct Sample with 10 elements"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const auto value = parse_json_value(c.json);
    ASSERT_TRUE(value.has_value());
    Sample sample;
    ReadingError error;
    // This overload takes the parsed value and fills an error passed in by the caller, whereas the
    // one for text leaves its error in the JsonReader.
    const bool ok = read_json_record(*value, sample, json_record_spec(std::type_identity<Sample>{}), error);
    EXPECT_EQ(ok ? "ok" : error.to_string(), c.expected);
  }
  Strict strict;
  ReadingError error;
  // A record that refuses unknown keys does so in this mode too, with the same list of accepted
  // names. The parsed value is a temporary, which lives until the whole expression has been
  // evaluated and so covers the call.
  EXPECT_FALSE(read_json_record(parse_json_value(R"({"zeta":1})").value(), strict,
                                json_record_spec(std::type_identity<Strict>{}), error));
  EXPECT_EQ(error.to_string(), "unknown field `zeta`, expected one of `alpha`, `beta`, `gamma`");
}

}  // namespace
}  // namespace zimbrel::records
