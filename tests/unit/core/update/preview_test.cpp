#include "core/update/preview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

using Lines = std::vector<std::string>;

records::YamlNode yaml(const std::string& text) {
  auto parsed = records::parse_yaml(text);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *parsed;
}

TEST(ChangedKeys, NamesEveryPathThatDiffers) {
  struct Case {
    std::string current;
    std::string next;
    Lines keys;
  };
  const Case cases[] = {
      {"db:\n  port: 5432\n  host: db\n", "db:\n  port: 5433\n  host: db\n", {"db.port"}},
      {"db:\n  host: db\n", "db:\n  host: db\n  pool: 4\n", {"db.pool (new)"}},
      {"a: 1\nb: 2\n", "b: 2\n", {"a (gone)"}},
      {"one\n", "two\n", {""}},
      {"list: [1, 2]\n", "list: [1, 2]\n", {}},
      {"list: [1, 2]\n", "list: [2, 1]\n", {"list"}},
      // A quoted text and a plain one with the same characters are the same text; a quoted number is not a number.
      {"name: 'abc'\nport: '80'\n", "name: abc\nport: 80\n", {"port"}},
      // Keys come out sorted, also when the documents order them otherwise.
      {"z: 1\na: {b: 1}\n", "a: {b: 2}\nz: 2\n", {"a.b", "z"}},
      {"a: {b: 1}\n", "a: 3\n", {"a"}},
      // A key that is not a text reads "?" and sorts as the empty text: before the other texts, beside
      // an empty one, in the order the keys were met, the old document's first.
      {"9: x\n10: x\nb: x\n", "9: y\n10: y\nb: y\n", {"?", "?", "b"}},
      {"b: x\n'': x\n10: x\n~: x\n", "b: y\n'': y\n10: y\n~: y\n", {"", "?", "?", "b"}},
      {"1: x\n", "true: x\n", {"? (gone)", "? (new)"}},
      {"z: x\n2: x\n", "null: x\n1.5: x\na: x\n", {"? (gone)", "? (new)", "? (new)", "a (new)", "z (gone)"}},
      {"'9': x\n", "'9': y\n", {"9"}},
      {"s:\n  true: 1\n  a: 1\n", "s:\n  true: 2\n  a: 1\n", {"s.?"}},
      {"[1]: x\n", "[1]: y\n", {"?"}},
      // Each key is compared once, with the last value a repeated key is given.
      {"a: 1\na: 2\n", "a: 2\n", {}},
      {"a: 1\n", "a: 1\na: 3\n", {"a"}},
      {"b: 1\na: 1\n", "a: 1\nb: 1\na: 1\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_keys(yaml(c.current), yaml(c.next)), c.keys) << c.current << " -> " << c.next;
  }
}

TEST(PlanLines, KeepsTheMigrationsAfterTheHeading) {
  struct Case {
    std::string output;
    Lines migrations;
  };
  const Case cases[] = {
      {"pimsel 8.0.0\nPlanned operations:\n0001_a.sql\n    apply 0001_a.sql\n0002_b.sql\r\n\n", {"0001_a.sql", "0002_b.sql"}},
      {"0001_before.sql\nPlanned operations\n", {}},
      {"no heading\n0001_a.sql\n", {}},
      {"Planned operations:\nnot a migration\nno-dot\n 0003_indented.sql\n0004_last.sql", {"0004_last.sql"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_lines(c.output), c.migrations) << c.output;
}

// The plan run never has the engine make its source: a bind mount fails on a folder that went. No
// path can add a field of its own to the mount.
TEST(PlanRunArgs, BindMountTheRenderedConfigReadOnly) {
  struct Case {
    std::string path;
    Lines command;
    Lines args;
  };
  const Case cases[] = {
      {"/hub/.zimbrel/preview/pimsel.yaml",
       {"plan", "--dry-run"},
       {"--network", "hub_default", "--mount",
        "type=bind,source=/hub/.zimbrel/preview/pimsel.yaml,target=/workspace/config.yaml,ro", "yormund/pimsel:2",
        "plan", "--dry-run"}},
      {"/a,b/x.yaml:rw",
       {},
       {"--network", "hub_default", "--mount", "type=bind,\"source=/a,b/x.yaml:rw\",target=/workspace/config.yaml,ro",
        "yormund/pimsel:2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_run_args("hub_default", c.path, "yormund/pimsel:2", c.command), c.args) << c.path;
  }
}

}  // namespace
}  // namespace zimbrel::core
