/*
 * Covers the text work around replaying a SQL dump, without a database server: the input is
 * strings, apart from one temporary script. On the way in, DumpScreen passes a dump through and
 * takes the password clause out of the statement for the hub's role. The names a dump drops are
 * read from its statements, put into a query, and that query's answer is sorted into roles and
 * databases. On the way out, PsqlErrorReader counts psql's errors and forwards its lines as
 * events. Both classes carry state from one call to the next, so each case makes its own.
 */
#include "core/restore/dump_replay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

TEST(PsqlErrorReader, CountsTheErrorsThatAreNotExpectedOverALiveCluster) {
  struct Case {
    const char* line;
    bool sent;
    std::uint32_t counted;
  };
  // Counting and forwarding are separate: an expected error or a notice is still sent on but adds
  // nothing to the count, and a blank line is neither sent nor counted. The expected phrases are
  // matched with their case, so "Already Exists" counts as an error.
  const Case cases[] = {
      {R"(ERROR:  role "hub" already exists)", true, 0},
      {"ERROR:  current user cannot be dropped", true, 0},
      {R"(ERROR:  cannot drop role "hub" because some objects depend on it)", true, 0},
      {R"(psql:<stdin>:40: ERROR:  database "pimsel" already exists)", true, 0},
      {R"(psql:<stdin>:41: ERROR:  relation "public.items" already exists)", true, 0},
      {R"(psql:<stdin>:52: ERROR:  relation "x" does not exist)", true, 1},
      {R"(ERROR:  role "hub" Already Exists)", true, 1},
      {"NOTICE:  something already exists, skipping", true, 0},
      {"", false, 0},
      {"   \t", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto collect = [&](RestoreEvent event) {
      // Events of other kinds are ignored; just the text of line events is compared.
      if (auto* line = std::get_if<restore_event::Line>(&event)) sent.push_back(line->text);
    };
    PsqlErrorReader reader{collect};
    reader(c.line);
    EXPECT_EQ(reader.count, c.counted) << c.line;
    EXPECT_EQ(sent, c.sent ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.line;
  }
}

// The dump drops template1 and postgres before it makes them again: whichever a replay cut short
// left missing is made again before the next replay, as a template for template1.
TEST(ClusterDatabases, NamesWhatAReplayCutShortLeftMissing) {
  struct Case {
    const char* listing;
    std::vector<std::string> missing;
  };
  // Names are compared as whole lines, so postgres_old and template10 do not pass for the
  // databases they resemble. A carriage return or a lacking final newline makes no difference, and
  // template1 comes first in the answer when both are gone.
  const Case cases[] = {
      {"postgres\ntemplate1\n", {}},
      {"template1\npostgres", {}},
      {"postgres\n", {"template1"}},
      {"template1\r\n", {"postgres"}},
      {"", {"template1", "postgres"}},
      {"postgres_old\ntemplate10\n", {"template1", "postgres"}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_cluster_databases(c.listing), c.missing) << c.listing;
  // template0 is named outright because CREATE DATABASE otherwise copies template1, which may be
  // the one that is missing.
  EXPECT_EQ(cluster_database_statement("template1"), "CREATE DATABASE template1 TEMPLATE template0 IS_TEMPLATE true");
  EXPECT_EQ(cluster_database_statement("postgres"), "CREATE DATABASE postgres TEMPLATE template0");
}

// Another hub's dump sets its superuser's password; the hub whose data it replaces keeps its own.
TEST(RolePassword, TheHubsSuperuserKeepsItsPassword) {
  const std::string scram = "PASSWORD 'SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk:c2VydmVy'";
  struct Case {
    std::string line;
    std::string role;
    // No value means that the line needs no edit and can go on as it is.
    std::optional<std::string> kept;
  };
  // The role is compared by its whole unquoted name: postgresql is not postgres, and a doubled
  // quote inside a quoted name stands for one. The space before PASSWORD goes with the clause. In
  // 'it''s' the doubled quote does not end the literal, so the cut stops after the s and its
  // quote, and VALID UNTIL survives.
  const Case cases[] = {
      {"ALTER ROLE postgres WITH SUPERUSER INHERIT LOGIN " + scram + ";\n", "postgres",
       "ALTER ROLE postgres WITH SUPERUSER INHERIT LOGIN;\n"},
      {"ALTER ROLE \"Lab \"\"Admin\"\"\" WITH LOGIN " + scram + ";\n", "Lab \"Admin\"", "ALTER ROLE \"Lab \"\"Admin\"\"\" WITH LOGIN;\n"},
      {"ALTER ROLE postgres WITH SUPERUSER LOGIN;\n", "postgres", std::nullopt},
      {"ALTER ROLE clerk WITH LOGIN " + scram + ";\n", "postgres", std::nullopt},
      {"ALTER ROLE postgresql WITH LOGIN " + scram + ";\n", "postgres", std::nullopt},
      {"INSERT INTO t VALUES ('ALTER ROLE postgres WITH LOGIN " + scram + "');\n", "postgres", std::nullopt},
      {"ALTER ROLE postgres WITH LOGIN PASSWORD 'it''s' VALID UNTIL 'infinity';\n", "postgres",
       "ALTER ROLE postgres WITH LOGIN VALID UNTIL 'infinity';\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_keeping_role_password(c.line, c.role), c.kept) << c.line;
}

// What psql reads of a dump: the statement that sets the hub's superuser's password loses the
// clause; a row of a table's data, or a function's body, that reads like it stays as it was.
TEST(RolePassword, OnlyTheStatementIsEditedNeverTheDataOfATable) {
  const std::string statement = "ALTER ROLE hub WITH SUPERUSER LOGIN PASSWORD 'SCRAM-SHA-256$4096:c2FsdA==';\n";
  // Reads exactly like a statement for the same role, so nothing but its position in the dump can
  // save it from being edited.
  const std::string row = "ALTER ROLE hub WITH LOGIN PASSWORD 'kept in a row';";
  struct Case {
    const char* what;
    std::string dump;
    std::string read;
  };
  // The last case ends the COPY data with \. and then puts the real statement, which must be
  // edited again: the screen has to notice where the data stops as well as where it starts.
  const Case cases[] = {
      {"the statement", "CREATE ROLE hub;\n" + statement, "CREATE ROLE hub;\nALTER ROLE hub WITH SUPERUSER LOGIN;\n"},
      {"a row of COPY data", "COPY public.notes (body) FROM stdin;\n" + row + "\n\\.\n",
       "COPY public.notes (body) FROM stdin;\n" + row + "\n\\.\n"},
      {"a second column of COPY data", "COPY public.notes (id, body) FROM stdin;\n1\t" + row + "\n" + row + "\t2\n\\.\n",
       "COPY public.notes (id, body) FROM stdin;\n1\t" + row + "\n" + row + "\t2\n\\.\n"},
      {"a function's body", "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$\n" + row + "\n$$;\n",
       "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$\n" + row + "\n$$;\n"},
      {"the statement after COPY data", "COPY public.notes (body) FROM stdin;\n" + row + "\n\\.\n" + statement,
       "COPY public.notes (body) FROM stdin;\n" + row + "\n\\.\nALTER ROLE hub WITH SUPERUSER LOGIN;\n"},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split keywords, quotes and the \. line across calls, while 65536 hands
    // over a whole dump at once; both must give the same text.
    for (std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
      DumpScreen screen;
      // Set up before the first feed(), so that no statement passes before the role is known.
      keep_role_password(screen, "hub");
      std::string read;
      for (std::size_t at = 0; at < c.dump.size(); at += piece) {
        ASSERT_TRUE(screen.feed(std::string_view(c.dump).substr(at, piece), &read)) << c.what << ": " << screen.refusal();
      }
      // finish() takes the output as well, so text still held back at the end can reach it before
      // the comparison.
      ASSERT_TRUE(screen.finish(&read)) << c.what;
      EXPECT_EQ(read, c.read) << c.what << " in pieces of " << piece;
    }
  }
}

// The roles and databases a dump drops are read from its statements alone.
TEST(DumpDrops, AreReadFromTheStatementsThatDropThem) {
  using Kind = DumpDrop::Kind;
  struct Case {
    const char* line;
    std::optional<DumpDrop> drop;
  };
  // An unquoted name is folded to lower case as Postgres does, so Shout gives shout, while a
  // quoted one keeps its case. The line must hold one complete statement with one name: a list, a
  // second statement, an open quote or an empty name gives no value. The keywords themselves must
  // be in capitals.
  const Case cases[] = {
      {"DROP ROLE IF EXISTS ferrow;\n", DumpDrop{Kind::role, "ferrow"}},
      {"DROP ROLE ferrow;", DumpDrop{Kind::role, "ferrow"}},
      {"DROP ROLE IF EXISTS \"Lab \"\"Admin\"\"\";\r\n", DumpDrop{Kind::role, "Lab \"Admin\""}},
      {"DROP ROLE IF EXISTS Shout;\n", DumpDrop{Kind::role, "shout"}},
      {"DROP DATABASE IF EXISTS pimsel_main;\n", DumpDrop{Kind::database, "pimsel_main"}},
      {"DROP DATABASE template1;\n", DumpDrop{Kind::database, "template1"}},
      {"DROP DATABASE IF EXISTS \"bold-water\";\n", DumpDrop{Kind::database, "bold-water"}},
      {"DROP ROLE IF EXISTS a, b;\n", std::nullopt},
      {"DROP ROLE IF EXISTS ferrow; SELECT 1;\n", std::nullopt},
      {"DROP ROLE IF EXISTS \"open;\n", std::nullopt},
      {"DROP ROLE IF EXISTS \"\";\n", std::nullopt},
      {"DROP TABLE IF EXISTS ferrow;\n", std::nullopt},
      {"drop role ferrow;\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_drop_statement(c.line), c.drop) << c.line;

  const auto script = std::filesystem::temp_directory_path() / ("dump-drops-" + std::to_string(::getpid()) + ".sql");
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before it is read.
  std::ofstream(script, std::ios::binary) << "DROP DATABASE IF EXISTS shop;\n"
                                             "DROP ROLE IF EXISTS clerk;\n"
                                             "DROP ROLE IF EXISTS ferrow;\n"
                                             "COPY public.log (line) FROM stdin;\n"
                                             "DROP ROLE IF EXISTS stranger;\n"
                                             "\\.\n"
                                             "DROP DATABASE template1;\n"
                                             "DROP ROLE IF EXISTS clerk;\n";
  // clerk is dropped twice in the script but listed once, and reading goes on after the COPY data,
  // which is how template1 is found.
  EXPECT_EQ(read_dump_drops(script), (DumpDrops{{"clerk", "ferrow"}, {"shop", "template1"}}))
      << "a row of a table's data drops nothing";
  std::filesystem::remove(script);
  // A script that is not there yields no drops instead of an error.
  EXPECT_EQ(read_dump_drops(script), DumpDrops{});
}

TEST(DumpDrops, WhatStandsHereIsReadFromTheQuerysAnswer) {
  const DumpDrops drops{{"ferrow", "it's"}, {"shop"}};
  const std::string query = standing_drops_query(drops);
  // A quote inside a name is doubled for the SQL literal, and the role that runs the query is left
  // out of the answer.
  EXPECT_THAT(query, ::testing::HasSubstr("rolname IN ('ferrow', 'it''s') AND rolname <> current_user"));
  EXPECT_THAT(query, ::testing::HasSubstr("datallowconn AND datname IN ('shop')"));
  // With no database to ask about, that part of the query is left out, as an empty IN () is a
  // syntax error in Postgres.
  EXPECT_THAT(standing_drops_query(DumpDrops{{"ferrow"}, {}}), ::testing::Not(::testing::HasSubstr("pg_database")));

  // The first letter of a line tells its kind: r a role, d a database, o a database that also goes
  // into the owned list, so template1 appears twice below. Blank lines and other letters are
  // skipped, and a trailing carriage return is cut off.
  const StandingDrops standing = read_standing_drops("rferrow\ndshop\r\notemplate1\n\nxodd\n");
  EXPECT_EQ(standing.roles, std::vector<std::string>{"ferrow"});
  EXPECT_EQ(standing.databases, (std::vector<std::string>{"shop", "template1"}));
  EXPECT_EQ(standing.owned_databases, std::vector<std::string>{"template1"});
  EXPECT_EQ(sql_identifier("Lab \"Admin\""), "\"Lab \"\"Admin\"\"\"");
}

// psql echoes each failed statement after its error: the first that counts is kept, and no
// password it quotes is shown.
TEST(PsqlErrorReader, KeepsTheFirstFailedStatementWithoutThePasswordsItQuotes) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::uint32_t counted;
    std::optional<ReplayFailure> first;
    // Left empty where the forwarded lines are not checked.
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"an expected error, then one that counts",
       {R"(psql:<stdin>:33: ERROR:  role "ferrow" already exists)", R"(psql:<stdin>:33: STATEMENT:  CREATE ROLE ferrow;)",
        R"(psql:<stdin>:25: ERROR:  role "ferrow" cannot be dropped because some objects depend on it)",
        "DETAIL:  owner of database template1", "psql:<stdin>:25: STATEMENT:  DROP ROLE IF EXISTS ferrow;",
        R"(psql:<stdin>:40: ERROR:  relation "x" does not exist)", "psql:<stdin>:40: STATEMENT:  SELECT * FROM x;"},
       2,
       ReplayFailure{R"(role "ferrow" cannot be dropped because some objects depend on it)", "DROP ROLE IF EXISTS ferrow;"},
       {}},
      {"a statement that quotes a password",
       {R"(psql:<stdin>:9: ERROR:  role "clerk" does not exist)",
        "psql:<stdin>:9: STATEMENT:  ALTER ROLE clerk WITH LOGIN PASSWORD 'SCRAM-SHA-256$4096:c2Fs''dA==' VALID UNTIL 'x';"},
       1, ReplayFailure{R"(role "clerk" does not exist)", "ALTER ROLE clerk WITH LOGIN PASSWORD '\u2026' VALID UNTIL 'x';"},
       {R"(psql:<stdin>:9: ERROR:  role "clerk" does not exist)",
        "psql:<stdin>:9: STATEMENT:  ALTER ROLE clerk WITH LOGIN PASSWORD '\u2026' VALID UNTIL 'x';"}},
      {"an error without its statement", {R"(ERROR:  relation "x" does not exist)"}, 1,
       ReplayFailure{R"(relation "x" does not exist)", ""}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto collect = [&](RestoreEvent event) {
      if (auto* line = std::get_if<restore_event::Line>(&event)) sent.push_back(line->text);
    };
    PsqlErrorReader reader{collect};
    for (const auto& line : c.lines) reader(line);
    EXPECT_EQ(reader.count, c.counted) << c.what;
    EXPECT_EQ(reader.first_failure, c.first) << c.what;
    if (!c.sent.empty()) {
      EXPECT_EQ(sent, c.sent) << c.what;
    }
  }
  // More than one literal is masked, and one that is not closed is masked to the end of the text.
  EXPECT_EQ(without_password_literals("x PASSWORD 'a''b' y PASSWORD 'open"),
            "x PASSWORD '\u2026' y PASSWORD '\u2026");
}

}  // namespace
}  // namespace zimbrel::core
