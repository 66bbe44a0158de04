#include "core/restore/dump_replay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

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

std::string new_restrict_key() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(alphabet[platform::system_random().below(alphabet.size())]);
  return key;
}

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

struct FeedResult {
  std::uint64_t bytes = 0;
  std::optional<std::error_code> error;  // reading the script or writing into psql
  std::optional<std::string> refusal;    // the screen stopped the script
};

// Copies the script through the screen into psql's standard input, then closes it.
// The script's lines as psql is to read them: the hub's own superuser keeps its password.
class RolePasswordKeeper {
 public:
  explicit RolePasswordKeeper(std::string role) : role_(std::move(role)) {}
  // Whole lines of `bytes` (with what came before), changed where they must be; the rest waits.
  std::string take(std::string_view bytes, bool at_end) {
    pending_.append(bytes);
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      append_line(std::string_view(pending_).substr(start, end + 1 - start), out);
    }
    pending_.erase(0, start);
    if (at_end) {
      append_line(pending_, out);
      pending_.clear();
    }
    return out;
  }

 private:
  void append_line(std::string_view line, std::string& out) const {
    if (auto kept = line_keeping_role_password(line, role_)) out.append(*kept);
    else out.append(line);
  }
  std::string role_;
  std::string pending_;
};

FeedResult feed_dump_to_psql(std::FILE* script, int input, bool restrict, const std::string& role) {
  // A psql that ended early makes the write fail with EPIPE instead of ending this process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  FeedResult result;
  DumpScreen screen(restrict ? std::function<std::string()>(new_restrict_key) : std::function<std::string()>());
  RolePasswordKeeper keeper(role);
  std::string out = screen.opening();
  std::array<char, 65536> chunk{};
  bool ok = write_all(input, keeper.take(out, false));
  while (ok) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), script);
    if (n > 0) {
      result.bytes += n;
      out.clear();
      if (!screen.feed(std::string_view(chunk.data(), n), &out)) {
        result.refusal = screen.refusal();
        break;
      }
      ok = write_all(input, keeper.take(out, false));
      if (!ok) break;
    }
    if (n < chunk.size()) {
      if (std::ferror(script)) {
        result.error = std::make_error_code(std::errc::io_error);
        break;
      }
      out.clear();
      if (!screen.finish(&out)) {
        result.refusal = screen.refusal();
      } else {
        ok = write_all(input, keeper.take(out, true));
      }
      break;
    }
  }
  if (!ok && !result.error) result.error = platform::last_os_error();
  ::close(input);
  // A pending SIGPIPE of this thread goes with it.
  const timespec none{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
  }
  return result;
}

// One statement (or query) through psql in the running `db` service, connected to `database`.
std::expected<CapturedOutput, platform::ProcessError> run_cluster_statement(const std::filesystem::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const std::string& database,
                                                                            const std::string& statement) {
  return run_engine_child(engine_in_folder(folder, {"compose", "exec", "-T", "db", "psql", "-X", "-U",
                                                    config.db.postgres_user, "-d", database, "-Atc", statement}),
                          engine_limit(EngineWork::statement));
}

// The dump drops `template1` and `postgres` before it makes each of them again, and dropping one
// that is not there is an error: a replay cut short between the two left it missing. Each missing
// one is made again, empty, for the dump to replace. Answers the database the replay connects to:
// `postgres` whenever it is there, since the dump drops `template1` first.
std::string make_cluster_databases_whole(const std::filesystem::path& folder, const records::HubConfig& config,
                                         ProgressCallback<RestoreEvent> progress) {
  for (const std::string connected : {"postgres", "template1"}) {
    auto listed = run_cluster_statement(folder, config, connected, kClusterDatabasesQuery);
    if (!listed || !listed->status.success()) continue;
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
  return "postgres";
}

}  // namespace

std::vector<std::string> missing_cluster_databases(std::string_view listing) {
  std::vector<std::string> missing{"template1", "postgres"};
  std::size_t start = 0;
  while (start <= listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view name = platform::trim_ascii(listing.substr(start, end - start));
    std::erase(missing, name);
    start = end + 1;
  }
  return missing;
}

std::optional<std::string> line_keeping_role_password(std::string_view line, std::string_view role) {
  std::string quoted = "\"";
  for (const char c : role) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  for (const std::string& name : {std::string(role), quoted}) {
    const std::string head = "ALTER ROLE " + name + " WITH ";
    if (!line.starts_with(head)) continue;
    constexpr std::string_view clause = " PASSWORD '";
    const std::size_t at = line.find(clause, head.size());
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = line.find('\'', at + clause.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, at)) + std::string(line.substr(end + 1));
  }
  return std::nullopt;
}

std::string cluster_database_statement(const std::string& name) {
  if (name == "template1") return "CREATE DATABASE template1 TEMPLATE template0 IS_TEMPLATE true";
  return fmt::format("CREATE DATABASE {} TEMPLATE template0", name);
}

bool is_expected_psql_error(std::string_view line) {
  if (line.find("current user cannot be dropped") != std::string_view::npos) return true;
  if (line.find("cannot drop role") != std::string_view::npos) return true;
  return line.find("already exists") != std::string_view::npos;
}

void PsqlErrorReader::operator()(std::string_view line) {
  if (ended) return;
  if (platform::utf8_lossy(line) != line) {
    ended = true;
    return;
  }
  if (platform::trim_unicode(line).empty()) return;
  if (line.find("ERROR:") != std::string_view::npos && !is_expected_psql_error(line)) ++count;
  progress(restore_event::Line{1, "postgres", std::string(line)});
}

std::vector<std::string> replay_run_args(const std::string& name, const std::string& user, const std::string& database,
                                         const std::optional<std::string>& label) {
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
  for (std::string arg : {"-v", "ON_ERROR_STOP=0", "-q", "-f", "-"}) args.push_back(std::move(arg));
  return args;
}

std::expected<std::uint32_t, RestoreError> replay_dump(const std::filesystem::path& folder,
                                                       const std::filesystem::path& backup,
                                                       const records::HubConfig& config,
                                                       ProgressCallback<RestoreEvent> progress) {
  const std::filesystem::path script_path = backup / "postgres" / "dump.sql";
  auto version = run_engine_child(engine_in_folder(folder, {"compose", "exec", "-T", "db", "psql", "--version"}),
                                  engine_limit(EngineWork::compose_query));
  const bool restrict = version && version->status.success() && psql_can_restrict(platform::utf8_lossy(version->out));
  const std::string database = make_cluster_databases_whole(folder, config, progress);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> script(std::fopen(script_path.c_str(), "rbe"), &std::fclose);
  if (!script) return std::unexpected(RestoreError{RestoreError::Io{script_path, platform::last_os_error()}});
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(
        RestoreError{RestoreError::Engine{fmt::format("docker compose run: {}", platform::last_os_error().message())}});
  }
  // psql runs in a container of its own, which a signal, or the next holder of the hub, can remove.
  const std::string name = run_container_name(kReplayContainerPrefix);
  const platform::RemovalOnSignal remove_on_signal(engine_in_folder(folder, {"rm", "--force", name}));
  std::optional<std::string> mark_label;
  // The mark lets the next holder of the hub find the replay when this process is killed.
  if (auto mark = ensure_hub_mark(folder)) mark_label = hub_mark_label(*mark);
  platform::Command command =
      engine_in_folder(folder, replay_run_args(name, config.db.postgres_user, database, mark_label));
  command.in = platform::Stdio::descriptor;
  command.in_descriptor = ends[0];
  command.own_process_group = true;
  std::error_code unsized;
  const auto script_bytes = std::filesystem::file_size(script_path, unsized);
  const auto limit = engine_limit(EngineWork::replay, unsized ? std::optional<std::uintmax_t>() : script_bytes);
  const std::string label = engine_command_label(command.args);
  progress(restore_event::Line{0, "postgres", engine_limit_notice(label, limit)});

  FeedResult fed;
  std::thread feeder([&] { fed = feed_dump_to_psql(script.get(), ends[1], restrict, config.db.postgres_user); });
  PsqlErrorReader errors{progress};
  auto status = platform::run_streamed(std::move(command), [&](platform::OutputStream stream, std::string_view line) {
    if (stream == platform::OutputStream::err) errors(line);
  }, platform::Limits{limit, {}});
  // With psql gone, nobody reads the pipe any more: a feeder still writing gets EPIPE.
  ::close(ends[0]);
  feeder.join();

  if (!status) {
    if (status.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(
          RestoreError{RestoreError::Engine{engine_timeout_text(label, status.error().deadline)}});
    return std::unexpected(
        RestoreError{RestoreError::Engine{fmt::format("docker compose run: {}", status.error().text())}});
  }
  if (fed.refusal) {
    return std::unexpected(RestoreError{RestoreError::Engine{fmt::format(
        "the replay of postgres/dump.sql was stopped at {} \u2014 only what came before it was replayed",
        *fed.refusal)}});
  }
  if (fed.error) return std::unexpected(RestoreError{RestoreError::Io{script_path, *fed.error}});
  if (!status->success()) {
    return std::unexpected(RestoreError{
        RestoreError::Engine{fmt::format("psql exited with {} after {} bytes", status->text(), fed.bytes)}});
  }
  progress(restore_event::Line{0, "postgres", fmt::format("Replayed {} bytes of SQL", fed.bytes)});
  return errors.count;
}

}  // namespace zimbrel::core
