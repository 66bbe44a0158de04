/*
 * Replays a backup's postgres/dump.sql through psql in a compose container of its own. Before
 * that, the running db service is asked for psql's version, template1 and postgres are made again
 * if gone, and what the dump's roles hold is dropped, because a role that owns something cannot be
 * dropped. A feeder thread then pushes the script through a DumpScreen into a pipe, while the
 * calling thread runs psql on the other end and sorts its error lines. The feeder's result is
 * shared between both threads and is read only after the join. The parsing and quoting helpers
 * keep to the forms pg_dump and psql write.
 */
#include "core/restore/dump_replay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/backup/leftover_runs.hpp"
#include "core/restore/dump_screen.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/descriptor.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/random.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

// Letters and digits only, as psql's \restrict accepts nothing else in a key.
std::string new_restrict_key() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(alphabet[platform::system_random().below(alphabet.size())]);
  return key;
}

// psql's -d for a database by its name: a name holding "=" would otherwise be read as a connection
// string.
std::string database_connection(std::string_view name) {
  // A connection string escapes quotes and backslashes with a backslash, unlike SQL: a'b becomes
  // dbname='a\'b'.
  std::string text = "dbname='";
  for (const char c : name) {
    if (c == '\'' || c == '\\') text += '\\';
    text += c;
  }
  return text + "'";
}

// A pipe may take fewer bytes than offered, so the rest is offered again until none is left. Empty
// input succeeds without a write. On false, errno still holds the reason, which feed_dump_to_psql
// reads.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A refusal is kept apart from an error: the first means the script's content was stopped, the
// second that reading or writing failed. Both empty means the whole script went through.
struct FeedResult {
  std::uint64_t bytes = 0;
  std::optional<std::error_code> error;  // reading the script or writing into psql
  std::optional<std::string> refusal;    // the screen stopped the script
};

// Copies the script through the screen into psql's standard input, then closes it.
FeedResult feed_dump_to_psql(std::FILE* script, int input, bool restrict, const std::string& role) {
  // A psql that ended early makes the write fail with EPIPE instead of ending this process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE from a write goes to the thread that wrote, so blocking it in this thread is enough,
  // and the other threads keep their own handling.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  FeedResult result;
  // An empty function tells the screen that this psql has no \restrict, so no key can be made.
  DumpScreen screen(restrict ? std::function<std::string()>(new_restrict_key) : std::function<std::string()>());
  // Registered before the first feed, so that the dump's own ALTER ROLE line cannot change the
  // password of the role the hub connects as.
  keep_role_password(screen, role);
  std::string out = screen.opening();
  std::array<char, 65536> chunk{};
  bool ok = write_all(input, out);
  while (ok) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), script);
    if (n > 0) {
      result.bytes += n;
      out.clear();
      // What the refused chunk put into `out` is not written, but earlier chunks have already
      // reached psql.
      if (!screen.feed(std::string_view(chunk.data(), n), &out)) {
        result.refusal = screen.refusal();
        break;
      }
      ok = write_all(input, out);
      if (!ok) break;
    }
    // A short read means end of file or an error. A script of exactly 65536 bytes fills one chunk,
    // and the next read of 0 bytes leads to finish.
    if (n < chunk.size()) {
      if (std::ferror(script)) {
        result.error = std::make_error_code(std::errc::io_error);
        break;
      }
      out.clear();
      if (!screen.finish(&out)) {
        result.refusal = screen.refusal();
      } else {
        ok = write_all(input, out);
      }
      break;
    }
  }
  // Only a failed write leaves `ok` false; a refusal does not. The error is taken before the close
  // below, which could overwrite errno.
  if (!ok && !result.error) result.error = platform::last_os_error();
  ::close(input);
  // A pending SIGPIPE of this thread goes with it.
  const timespec none{0, 0};
  // The zero timeout makes this a poll: it takes a pending SIGPIPE and returns at once when there
  // is none.
  while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
  }
  return result;
}

// One statement (or query) through psql in the running `db` service, connected to `database`.
std::expected<CapturedOutput, platform::ProcessError> run_cluster_statement(const std::filesystem::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const std::string& database,
                                                                            const std::string& statement) {
  // -X skips psqlrc and -At prints bare rows, one to a line, which is what the listing parsers
  // here expect. Failure has two layers callers must check: an error when the child could not be
  // run to its end, and an unsuccessful status when psql itself failed.
  return run_engine_child(engine_in_folder(folder, {"compose", "exec", "-T", "db", "psql", "-X", "-U",
                                                    config.db.postgres_user, "-d", database_connection(database),
                                                    "-Atc", statement}),
                          engine_limit(EngineWork::statement));
}

std::string joined_identifiers(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += sql_identifier(name);
  }
  return text;
}

// The roles the dump drops and makes again can be dropped only when nothing depends on them; an
// earlier restore of the same dump left them owning the databases it made, template1 and postgres
// among them, which the dump drops only after the roles. What they own, or are granted, in the
// databases the dump drops goes first, and those databases are handed to the role the replay
// connects as; nothing outside them is touched.
void make_way_for_dropped_roles(const std::filesystem::path& folder, const records::HubConfig& config,
                                const std::string& database, const DumpDrops& drops,
                                ProgressCallback<RestoreEvent> progress) {
  // Without this, standing_drops_query would write an empty IN (), which is a syntax error.
  if (drops.roles.empty()) return;
  // Failures in this function are reported as level 1 lines and do not stop the replay. The text
  // comes from psql's output when it ran, otherwise from the process error.
  const auto failed = [&](std::string what, const auto& result) {
    progress(restore_event::Line{1, "postgres",
                                 fmt::format("{}: {}", what, result ? child_failure_text(*result) : result.error().text())});
  };
  auto listed = run_cluster_statement(folder, config, database, standing_drops_query(drops));
  if (!listed || !listed->status.success()) {
    failed("which of the dump's roles stand here could not be asked", listed);
    return;
  }
  const StandingDrops standing = read_standing_drops(platform::utf8_lossy(listed->out));
  if (standing.roles.empty()) return;
  const std::string roles = joined_identifiers(standing.roles);
  bool whole = true;
  for (const std::string& name : standing.databases) {
    // DROP OWNED reaches only objects in the database it is connected to, so it runs once in each
    // of them. One failure does not keep the others from being tried.
    auto dropped = run_cluster_statement(folder, config, name, "DROP OWNED BY " + roles);
    if (!dropped || !dropped->status.success()) {
      whole = false;
      failed(fmt::format("what {} own in {} could not be dropped", fmt::join(standing.roles, ", "), name), dropped);
    }
  }
  // DROP OWNED leaves the databases themselves with their owner, so ownership is moved separately.
  // All the statements go in one -c string, which the server runs as a single transaction: either
  // every listed database is handed over or none is.
  if (!standing.owned_databases.empty()) {
    std::string statements;
    for (const std::string& name : standing.owned_databases)
      statements += fmt::format("ALTER DATABASE {} OWNER TO CURRENT_USER;", sql_identifier(name));
    auto handed = run_cluster_statement(folder, config, database, statements);
    if (!handed || !handed->status.success()) {
      whole = false;
      failed(fmt::format("{} could not be handed to {}", fmt::join(standing.owned_databases, ", "),
                         config.db.postgres_user),
             handed);
    }
  }
  if (whole) {
    progress(restore_event::Line{
        0, "postgres",
        fmt::format("the dump drops and makes again {}, which an earlier restore left here: what {} held in the "
                    "databases the dump replaces was dropped first",
                    fmt::join(standing.roles, ", "), standing.roles.size() == 1 ? "it" : "they")});
  }
}

// The dump drops `template1` and `postgres` before it makes each of them again, and dropping one
// that is not there is an error: a replay cut short between the two left it missing. Each missing
// one is made again, empty, for the dump to replace. Answers the database the replay connects to:
// `postgres` whenever it is there, since the dump drops `template1` first.
std::string make_cluster_databases_whole(const std::filesystem::path& folder, const records::HubConfig& config,
                                         ProgressCallback<RestoreEvent> progress) {
  // A connection to a database that is gone fails, so template1 is the second way in when postgres
  // does not answer.
  for (const std::string connected : {"postgres", "template1"}) {
    auto listed = run_cluster_statement(folder, config, connected, kClusterDatabasesQuery);
    if (!listed || !listed->status.success()) continue;
    // Connected to postgres, only template1 can be missing and the answer stays postgres.
    // Connected to template1 with postgres missing, the answer is postgres if it could be made
    // again, and template1 if not.
    std::string database = "postgres";
    for (const std::string& missing : missing_cluster_databases(listed->out)) {
      auto made = run_cluster_statement(folder, config, connected, cluster_database_statement(missing));
      const bool whole = made && made->status.success();
      if (!whole && missing == "postgres") database = connected;
      progress(restore_event::Line{
          static_cast<std::uint8_t>(whole ? 0 : 1), "postgres",
          whole ? fmt::format("{} was missing, as a replay cut short leaves it: made again for the dump to replace",
                              missing)
                : fmt::format("{} is missing, and could not be made again: {}", missing,
                              made ? child_failure_text(*made) : made.error().text())});
    }
    return database;
  }
  // Neither database answered; the replay still tries postgres, and its own failure is what gets
  // reported.
  return "postgres";
}

}  // namespace

// Starts from both names and strikes out each one listed, so an empty listing reports both as
// missing, and "postgres\n" leaves only template1.
std::vector<std::string> missing_cluster_databases(std::string_view listing) {
  std::vector<std::string> missing{"template1", "postgres"};
  std::size_t start = 0;
  while (start <= listing.size()) {
    // The last line may lack a newline; find then gives npos, which is cut to the size, and the
    // next start lies past the end and stops the loop.
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view name = platform::trim_ascii(listing.substr(start, end - start));
    std::erase(missing, name);
    start = end + 1;
  }
  return missing;
}

namespace {

// Where the string literal that opens before `from` ends: its closing quote, a doubled quote being
// part of it. npos when it does not end on the line.
std::size_t literal_end(std::string_view line, std::size_t from) {
  // The step of 2 jumps over a doubled quote. In 'a''b' with `from` at 1, the quote at 2 is
  // followed by another, the search resumes at 4, and 5 is returned.
  for (std::size_t at = from; (at = line.find('\'', at)) != std::string_view::npos; at += 2) {
    if (at + 1 >= line.size() || line[at + 1] != '\'') return at;
  }
  return std::string_view::npos;
}

// Ends with the opening quote, so PASSWORD NULL does not match, and the position just past a match
// is the first character of the literal.
constexpr std::string_view kPasswordClause = " PASSWORD '";

// A name as pg_dump writes it, and where it ends: bare, or quoted with its quotes doubled.
std::optional<std::pair<std::string, std::size_t>> leading_identifier(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string name;
  // "a""b"; gives the name a"b and the end 6, just past the closing quote. An empty or unclosed
  // quoted name is refused.
  if (text.front() == '"') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        name += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        name += '"';
        ++i;
      } else {
        if (name.empty()) return std::nullopt;
        return std::pair{std::move(name), i + 1};
      }
    }
    return std::nullopt;
  }
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // PostgreSQL folds unquoted names to lower case, so App1; gives app1 and the end 4. A digit
    // cannot come first, and any other character ends the name.
    if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || c == '_' || c == '$' || (i > 0 && c >= '0' && c <= '9')) name += c;
    else break;
  }
  if (name.empty()) return std::nullopt;
  return std::pair{std::move(name), i};
}

}  // namespace

// Answers the line without its password clause, or nullopt when the line is to stay as it is. For
// the role app, ALTER ROLE app WITH LOGIN PASSWORD 'it''s'; becomes ALTER ROLE app WITH LOGIN;
std::optional<std::string> line_keeping_role_password(std::string_view line, std::string_view role) {
  // pg_dump quotes a role's name only when it needs quoting, so both spellings are tried.
  for (const std::string& name : {std::string(role), sql_identifier(role)}) {
    const std::string head = "ALTER ROLE " + name + " WITH ";
    if (!line.starts_with(head)) continue;
    // The search starts past the head, so a role name that contains the clause's text is not taken
    // for it.
    const std::size_t at = line.find(kPasswordClause, head.size());
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = literal_end(line, at + kPasswordClause.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, at)) + std::string(line.substr(end + 1));
  }
  return std::nullopt;
}

void keep_role_password(DumpScreen& screen, std::string role) {
  // The handler owns its copy of the role, since it runs on later feeds, after this call has
  // returned.
  screen.on_statement_lines([role = std::move(role)](std::string_view line) {
    return line_keeping_role_password(line, role);
  });
}

// Quoting every name keeps its case and lets reserved words through; a"b becomes "a""b".
std::string sql_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

// Only quotes are doubled. A backslash passes unchanged, which is right while
// standard_conforming_strings is on, PostgreSQL's default.
std::string sql_literal(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The line has to be the whole statement: DROP DATABASE IF EXISTS "My App"; gives the database My
// App, while anything after the name other than a single semicolon gives nullopt.
std::optional<DumpDrop> dump_drop_statement(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  DumpDrop drop{DumpDrop::Kind::role, {}};
  if (line.starts_with("DROP ROLE ")) {
    line.remove_prefix(10);
  } else if (line.starts_with("DROP DATABASE ")) {
    drop.kind = DumpDrop::Kind::database;
    line.remove_prefix(14);
  } else {
    return std::nullopt;
  }
  if (line.starts_with("IF EXISTS ")) line.remove_prefix(10);
  auto name = leading_identifier(line);
  if (!name || line.substr(name->second) != ";") return std::nullopt;
  drop.name = std::move(name->first);
  return drop;
}

// A separate pass over the script, made before the replay. A file that cannot be opened gives
// empty lists, as replay_dump opens it again and reports the error there.
DumpDrops read_dump_drops(const std::filesystem::path& script) {
  DumpDrops drops;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(script.c_str(), "rbe"), &std::fclose);
  if (!file) return drops;
  DumpScreen screen;
  screen.on_statement_lines([&drops](std::string_view line) -> std::optional<std::string> {
    if (auto drop = dump_drop_statement(line)) {
      auto& names = drop->kind == DumpDrop::Kind::role ? drops.roles : drops.databases;
      // Each name is kept once, in the order first seen, so a repeated DROP does not repeat the
      // work.
      if (std::find(names.begin(), names.end(), drop->name) == names.end()) names.push_back(std::move(drop->name));
    }
    return std::nullopt;
  });
  std::array<char, 65536> chunk{};
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    // A refused script still yields the drops found so far; the replay runs the script through its
    // own screen.
    if (n > 0 && !screen.feed(std::string_view(chunk.data(), n), nullptr)) return drops;
    if (n < chunk.size()) break;
  }
  (void)screen.finish(nullptr);
  return drops;
}

// Each row is one letter and a name: r for a role that exists, o for a database one of those roles
// owns, d for another database. The connected role is left out, since DROP OWNED BY would
// otherwise take away its own objects.
std::string standing_drops_query(const DumpDrops& drops) {
  const auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
      if (!text.empty()) text += ", ";
      text += sql_literal(name);
    }
    return text;
  };
  const std::string roles = listed(drops.roles);
  std::string query = fmt::format(
      "SELECT 'r' || rolname FROM pg_roles WHERE rolname IN ({}) AND rolname <> current_user", roles);
  // An empty IN () is not valid SQL, so this half is added only when there are names. datallowconn
  // leaves out databases that refuse connections, where DROP OWNED could not be run.
  if (!drops.databases.empty()) {
    query += fmt::format(
        " UNION ALL SELECT CASE WHEN pg_get_userbyid(datdba) IN ({}) AND pg_get_userbyid(datdba) <> current_user THEN "
        "'o' ELSE 'd' END || datname FROM pg_database WHERE datallowconn AND datname IN ({})",
        roles, listed(drops.databases));
  }
  return query;
}

// Takes the rows of standing_drops_query apart: "rapp\noshop\ndpostgres\n" gives the role app, the
// owned database shop, and the databases shop and postgres.
StandingDrops read_standing_drops(std::string_view listing) {
  StandingDrops standing;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.size() < 2) continue;
    const std::string name(line.substr(1));
    switch (line.front()) {
      case 'r': standing.roles.push_back(name); break;
      // An owned database needs both steps, its contents dropped and its owner changed, so it goes
      // into both lists.
      case 'o': standing.owned_databases.push_back(name); [[fallthrough]];
      case 'd': standing.databases.push_back(name); break;
      default: break;
    }
  }
  return standing;
}

std::string without_password_literals(std::string_view line) {
  std::string shown;
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(kPasswordClause, from)) != std::string_view::npos;) {
    const std::size_t opened = at + kPasswordClause.size();
    shown.append(line.substr(from, opened - from));
    shown += "\u2026";
    const std::size_t end = literal_end(line, opened);
    // With no closing quote on the line, everything after the opening one may be password, so the
    // rest is left out.
    if (end == std::string_view::npos) return shown;
    // Resuming at the closing quote copies it with the text that follows: PASSWORD 'x'; is shown
    // as PASSWORD '…';
    from = end;
  }
  shown.append(line.substr(from));
  return shown;
}

// CREATE DATABASE copies template1 by default, which cannot serve when template1 is the one
// missing, so template0 is named. The name goes in unquoted; make_cluster_databases_whole passes
// only template1 or postgres.
std::string cluster_database_statement(const std::string& name) {
  if (name == "template1") return "CREATE DATABASE template1 TEMPLATE template0 IS_TEMPLATE true";
  return fmt::format("CREATE DATABASE {} TEMPLATE template0", name);
}

// Errors matched here are still shown as they arrive, but are neither counted nor kept as the
// first failure.
bool is_expected_psql_error(std::string_view line) {
  if (line.find("current user cannot be dropped") != std::string_view::npos) return true;
  if (line.find("cannot drop role") != std::string_view::npos) return true;
  return line.find("already exists") != std::string_view::npos;
}

void PsqlErrorReader::operator()(std::string_view line) {
  if (ended) return;
  // From the first line that is not valid UTF-8 onwards, nothing more is shown or counted.
  if (platform::utf8_lossy(line) != line) {
    ended = true;
    return;
  }
  if (platform::trim_unicode(line).empty()) return;
  // Masked before anything is stored or passed on, because echoed statements can carry a role's
  // password.
  std::string shown = without_password_literals(line);
  constexpr std::string_view error = "ERROR:";
  constexpr std::string_view statement = "STATEMENT:  ";
  if (const std::size_t at = shown.find(error); at != std::string::npos) {
    // An error that comes before the awaited statement cancels the wait, so its own statement is
    // not attached to the first failure.
    awaiting_statement = false;
    if (!is_expected_psql_error(shown)) {
      ++count;
      // Later failures only raise the count; the text and statement kept are those of the first.
      if (!first_failure) {
        first_failure = ReplayFailure{std::string(platform::trim_unicode(std::string_view(shown).substr(at + error.size()))), {}};
        awaiting_statement = true;
      }
    }
  } else if (const std::size_t at = shown.find(statement); awaiting_statement && at != std::string::npos) {
    first_failure->statement = std::string(platform::trim_unicode(std::string_view(shown).substr(at + statement.size())));
    awaiting_statement = false;
  }
  progress(restore_event::Line{1, "postgres", std::move(shown)});
}

std::vector<std::string> replay_run_args(const std::string& name, const std::string& user, const std::string& database,
                                         const std::optional<std::string>& label) {
  // --rm removes the container when psql ends, --no-deps starts no other service, and -T gives no
  // terminal, so the script can come through a pipe. In the sh command, the word psql after the
  // script fills $0, so "$@" begins at -h.
  std::vector<std::string> args{"compose", "run", "--rm", "--no-deps", "-T", "--name", name};
  if (label) {
    args.emplace_back("--label");
    args.push_back(*label);
  }
  // The password comes from the database service's own environment, never from a command line.
  for (std::string arg : {"--entrypoint", "sh", "db", "-c", "PGPASSWORD=\"$POSTGRES_PASSWORD\" exec psql \"$@\"",
                          "psql", "-h", "db", "-U"})
    args.push_back(std::move(arg));
  args.push_back(user);
  args.emplace_back("-d");
  args.push_back(database);
  // Each failed statement follows its error (--echo-errors), so that the failure can be named.
  for (std::string arg : {"-v", "ON_ERROR_STOP=0", "-q", "-b", "-f", "-"}) args.push_back(std::move(arg));
  // With ON_ERROR_STOP=0, psql carries on after a failed statement and still exits with success,
  // so failed statements are known only from its error output.
  return args;
}

std::expected<ReplayOutcome, RestoreError> replay_dump(const std::filesystem::path& folder,
                                                       const std::filesystem::path& backup,
                                                       const records::HubConfig& config,
                                                       ProgressCallback<RestoreEvent> progress) {
  const std::filesystem::path script_path = backup / "postgres" / "dump.sql";
  auto version = run_engine_child(engine_in_folder(folder, {"compose", "exec", "-T", "db", "psql", "--version"}),
                                  engine_limit(EngineWork::compose_query));
  // If the version cannot be had for whatever reason, the replay goes on without \restrict.
  const bool restrict = version && version->status.success() && psql_can_restrict(platform::utf8_lossy(version->out));
  // This comes first because both the clearing of roles and the replay connect to the database it
  // answers.
  const std::string database = make_cluster_databases_whole(folder, config, progress);
  make_way_for_dropped_roles(folder, config, database, read_dump_drops(script_path), progress);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> script(std::fopen(script_path.c_str(), "rbe"), &std::fclose);
  if (!script) return std::unexpected(RestoreError{RestoreError::Io{script_path, platform::last_os_error()}});
  int ends[2];
  // Close-on-exec keeps the write end out of the child. If the child held it too, psql would not
  // see the end of its input after the feeder closes its side.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(
        RestoreError{RestoreError::Engine{fmt::format("docker compose run: {}", platform::last_os_error().message())}});
  }
  // psql runs in a container of its own, which a signal, or the next holder of the hub, can remove.
  const std::string name = run_container_name(kReplayContainerPrefix);
  // Set up before the container is started, so that a signal during the start is covered as well.
  const platform::RemovalOnSignal remove_on_signal(engine_in_folder(folder, {"rm", "--force", name}));
  std::optional<std::string> mark_label;
  // The mark lets the next holder of the hub find the replay when this process is killed.
  if (auto mark = ensure_hub_mark(folder)) mark_label = hub_mark_label(*mark);
  platform::Command command =
      engine_in_folder(folder, replay_run_args(name, config.db.postgres_user, database, mark_label));
  command.in = platform::Stdio::descriptor;
  command.in_descriptor = ends[0];
  // A Ctrl-C at the terminal goes to this process's group, so the docker client does not receive
  // it directly.
  command.own_process_group = true;
  std::error_code unsized;
  // The error_code form does not throw; when the size cannot be read, the limit is worked out
  // without one.
  const auto script_bytes = std::filesystem::file_size(script_path, unsized);
  const auto limit = engine_limit(EngineWork::replay, unsized ? std::optional<std::uintmax_t>() : script_bytes);
  const std::string label = engine_command_label(command.args);
  progress(restore_event::Line{0, "postgres", engine_limit_notice(label, limit)});

  FeedResult fed;
  // run_streamed holds this thread until psql ends, and a pipe takes only so much, so the script
  // needs a thread of its own.
  std::thread feeder([&] { fed = feed_dump_to_psql(script.get(), ends[1], restrict, config.db.postgres_user); });
  PsqlErrorReader errors{progress};
  auto status = platform::run_streamed(std::move(command), [&](platform::OutputStream stream, std::string_view line) {
    if (stream == platform::OutputStream::err) errors(line);
  }, platform::Limits{limit, {}});
  // With psql gone, nobody reads the pipe any more: a feeder still writing gets EPIPE.
  ::close(ends[0]);
  // The read end had to be closed first: while this process still held it, a feeder blocked on a
  // full pipe would get no EPIPE and this join would not return.
  feeder.join();

  if (!status) {
    if (status.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(
          RestoreError{RestoreError::Engine{engine_timeout_text(label, status.error().deadline)}});
    return std::unexpected(
        RestoreError{RestoreError::Engine{fmt::format("docker compose run: {}", status.error().text())}});
  }
  // Checked before psql's exit status: after a refusal psql just sees its input end, and can exit
  // with success on half a script.
  if (fed.refusal) {
    return std::unexpected(RestoreError{RestoreError::Engine{fmt::format(
        "the replay of postgres/dump.sql was stopped at {} \u2014 only what came before it was replayed",
        *fed.refusal)}});
  }
  if (fed.error) return std::unexpected(RestoreError{RestoreError::Io{script_path, *fed.error}});
  // Failed SQL does not lead here; a bad exit means psql itself could not go on, for example
  // because it lost the connection.
  if (!status->success()) {
    return std::unexpected(RestoreError{
        RestoreError::Engine{fmt::format("psql exited with {} after {} bytes", status->text(), fed.bytes)}});
  }
  progress(restore_event::Line{0, "postgres", fmt::format("Replayed {} bytes of SQL", fed.bytes)});
  // Success can still carry failed statements: the caller gets their count and the first of them.
  return ReplayOutcome{errors.count, std::move(errors.first_failure)};
}

}  // namespace zimbrel::core
