/*
 * Removes a hub from its coordination server with the login kept in its folder, or with the newer
 * one that an enabled reporter keeps in its volume. Discovery and the endpoint checks come first,
 * while nothing has changed yet; then the reporter is stopped, the access token renewed and the
 * removal posted. Renewal can rotate the login, so it passes through a rescue folder on disk
 * before it goes back into the reporter's volume. After a failed removal, a reporter that was
 * running is started again, unless its volume could not be given the new login.
 */
#include "core/bringup/deregister.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bringup/reporter.hpp"
#include "core/error_debug.hpp"
#include "core/connect/discovery.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "platform/descriptor.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "records/json_documents.hpp"
#include "records/reporter_state.hpp"
#include "records/json_output.hpp"

namespace zimbrel::core {

namespace {

// The reporter's state as deregistration writes it back into its volume: pretty JSON and a final
// line feed.
std::string reporter_state_handed_back(const records::ReporterState& state) {
  return records::json_document_text(records::write_reporter_state_json(state));
}

}  // namespace

namespace fs = std::filesystem;

namespace {

// A missing state file gives empty output and exit status 0, so a reporter that has not written
// one yet is no error; the caller then goes on from the stored credentials.
constexpr std::string_view kReadState = "cat /state/reporter.json 2>/dev/null || true";
// Standard input goes to a partial file that is renamed over the real one only when `cat`
// succeeded, so a failed write leaves the previous state in place.
constexpr std::string_view kWriteState =
    "cat > /state/reporter.json.partial && mv /state/reporter.json.partial /state/reporter.json";

std::unexpected<HubLoginError> fail(HubLoginError::Value value) { return std::unexpected(HubLoginError{std::move(value)}); }

// The visitor has no catch-all, so a new alternative in ReporterError needs its own mapping here.
// Missing credentials, a missing refresh token and an invalid grant all become LoginRefused, while
// a state that could not be saved becomes KeepLogin.
HubLoginError from_reporter_error(const ReporterError& error) {
  return std::visit(
      Overload{
          [&](const ReporterError::NoCredentials&) { return HubLoginError{HubLoginError::LoginRefused{error.message()}}; },
          [&](const ReporterError::NoRefreshToken&) { return HubLoginError{HubLoginError::LoginRefused{error.message()}}; },
          [](const ReporterError::NoTokenEndpoint&) { return HubLoginError{HubLoginError::NoTokenEndpoint{}}; },
          [](const ReporterError::InvalidGrant& e) { return HubLoginError{HubLoginError::LoginRefused{e.reason}}; },
          [](const ReporterError::Unauthorized& e) { return HubLoginError{HubLoginError::TokenRejected{e.reason}}; },
          [](const ReporterError::Server& e) { return HubLoginError{HubLoginError::ServerAnswer{e.status, e.detail}}; },
          [](const ReporterError::Discovery& e) { return HubLoginError{HubLoginError::Discovery{e.error}}; },
          [](const ReporterError::Transport& e) { return HubLoginError{HubLoginError::Transport{e.error}}; },
          [](const ReporterError::State& e) { return HubLoginError{HubLoginError::KeepLogin{e.error}}; },
      },
      error.value);
}

// The discovery document, the fetch bounded as a whole.
std::expected<WellKnownPlenn, HubLoginError> fetch_document(const std::string& server, const DeregisterOptions& options) {
  CoordinationOptions coordination = options.coordination;
  // The timer below bounds the fetch; the request's own time-out only backs it up.
  coordination.request_timeout = options.discovery_limit + std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  // The timer thread and the fetch share this stop source: when the limit passes before `done` is
  // set, the timer requests a stop, which is what cuts the fetch short.
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool timed_out = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    // The predicate is checked before the first wait too, so a fetch that ended before this thread
    // got the lock is not waited for. False means the limit passed with `done` still unset.
    if (!done_changed.wait_for(lock, options.discovery_limit, [&] { return done; })) {
      timed_out = true;
      stop.request_stop();
    }
  });
  auto document = fetch_well_known(server, stop.get_token(), coordination);
  {
    // Setting `done` under the mutex keeps the timer from missing the wake-up between its check of
    // the predicate and its sleep, which would hold up the join for the whole limit.
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  // Joining also makes `timed_out` readable below without the lock, as its only writer has ended.
  timer.join();
  // A document that arrived just as the limit ran out is still used; the time-out matters only for
  // a failed fetch.
  if (document) return std::move(*document);
  // The clock is compared as well, so that a fetch failing right at the limit counts as no answer
  // even if the timer did not get to set its flag.
  if (timed_out || std::chrono::steady_clock::now() - started >= options.discovery_limit)
    return fail(HubLoginError::NoAnswer{normalize_server_url(server)});
  return fail(HubLoginError::Discovery{std::move(document.error())});
}

// The detail of the server's answer: a string `error_description`, else a string `error`, else
// the status.
std::string answer_detail(const nlohmann::json& body, std::uint16_t status) {
  if (const auto* description = oauth_string_member(body, "error_description")) return platform::printable_text(*description);
  if (const auto* error = oauth_string_member(body, "error")) return platform::printable_text(*error);
  return std::to_string(status);
}

// Posts an empty body with the token as bearer and sorts the answer: any success is Removed, 401
// is a rejected token, and what is not recognised keeps its status and detail as ServerAnswer.
std::expected<DeregisterOutcome, HubLoginError> remove_at_server(const platform::HttpClient& client,
                                                                 const std::string& endpoint, const std::string& token) {
  auto request = platform::HttpRequest::post(endpoint, "");
  request.header("Authorization", fmt::format("Bearer {}", token)).header("Accept", "application/json");
  auto answer = client.send(request);
  if (!answer) return fail(HubLoginError::Transport{platform::ErrorChain(answer.error().text())});
  const nlohmann::json body = answer_json(answer->body);
  const std::string detail = answer_detail(body, answer->status);
  if (answer->success()) return DeregisterOutcome::Removed;
  if (answer->status == 401) return fail(HubLoginError::TokenRejected{detail});
  // A 404 has two meanings. With the error `hub_not_found` the hub is already gone, which is an
  // outcome and not a failure; any other 404 falls through and, like 405, means the endpoint does
  // not offer removal.
  if (answer->status == 404) {
    const auto* error = oauth_string_member(body, "error");
    if (error != nullptr && *error == "hub_not_found") return DeregisterOutcome::AlreadyGone;
  }
  if (answer->status == 404 || answer->status == 405) {
    return fail(HubLoginError::CannotRemoveHubs{fmt::format("{} answered {}", endpoint, answer->status)});
  }
  return fail(HubLoginError::ServerAnswer{answer->status, detail});
}

// `host` is the compose service the engine commands name. `was_running` is filled in just before
// the stop and decides whether a failed removal starts the service again.
struct Reporter {
  std::string host;
  bool was_running = false;
};

// A renewed access token, the reporter's login kept current wherever it lives.
std::expected<std::string, HubLoginError> renewed_token(const fs::path& folder, const HubCredentials& credentials,
                                                        const std::optional<Reporter>& reporter,
                                                        const platform::HttpClient& client,
                                                        const std::string& token_endpoint) {
  const fs::path rescue = folder / kReporterRescueFolder;
  // A login left in the rescue folder by an earlier run wins over the reporter's volume, which is
  // then not read at all.
  const std::optional<ReporterState> rescued = read_reporter_state(rescue);
  std::optional<ReporterState> found = rescued;
  if (!found && reporter) {
    auto out = run_engine_with_input(compose_run_shell_args(reporter->host, kReadState), folder, std::nullopt);
    if (!out) return std::unexpected(std::move(out.error()));
    // Output that is not UTF-8 or does not parse leaves `found` empty rather than failing the
    // deregistration.
    if (platform::is_utf8(*out))
      if (auto parsed = records::parse_reporter_state(*out)) found = std::move(*parsed);
  }
  // The folder must exist before the refresh: once the server has rotated the login, the new one
  // needs a place to be written. A failure here has not used up the old login.
  if (auto made = create_dir_all_at(rescue); !made) return fail(HubLoginError::KeepLogin{made.error()});
  auto state = current_reporter_state(credentials.envelope, found);
  if (!state) return std::unexpected(from_reporter_error(state.error()));

  auto fresh = refresh_reporter_token(client, token_endpoint, rescue, *state);
  if (!fresh) {
    if (std::holds_alternative<ReporterError::State>(fresh.error().value)) {
      // The server has rotated the login and the rescue folder could not take it: the reporter's
      // volume is the one place left to keep it.
      if (reporter) (void)run_engine_with_input(compose_run_shell_args(reporter->host, kWriteState), folder, reporter_state_handed_back(*state));
    } else if (!rescued) {
      // Nothing was rescued earlier, so the folder holds only what this run made and can go. A
      // login rescued by an earlier run stays for the next attempt.
      std::error_code ignored;
      fs::remove_all(rescue, ignored);
    }
    return std::unexpected(from_reporter_error(fresh.error()));
  }
  // The rescue copy is removed only after the volume has taken the state; if that write fails, it
  // is kept and the error gives its path. Without a reporter it stays in the folder, where a later
  // run finds it first.
  if (reporter) {
    auto put_back = run_engine_with_input(compose_run_shell_args(reporter->host, kWriteState), folder, reporter_state_handed_back(*state));
    if (!put_back) {
      return fail(HubLoginError::LoginNotPutBack{(rescue / kReporterStateFileName).string(), put_back.error().message()});
    }
    std::error_code ignored;
    fs::remove_all(rescue, ignored);
  }
  return std::move(fresh->access_token);
}

}  // namespace

// Runs one engine command in the folder and answers its standard output. With `input`, the text is
// fed to the child's standard input, which then ends; on a failing exit, the child's standard
// error becomes the error text.
std::expected<std::string, HubLoginError> run_engine_with_input(const std::vector<std::string>& args,
                                                                const fs::path& folder,
                                                                const std::optional<std::string>& input) {
  platform::Command command = engine_in_folder(folder, args);
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  // The child reads from ends[0] and the feeder writes to ends[1]. Both close on exec, as a child
  // that inherited the writing end would never see its input end.
  int ends[2] = {-1, -1};
  std::thread feeder;
  if (input) {
    // A socket pair rather than a pipe: a child that stops reading early answers EPIPE, never SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return fail(HubLoginError::Docker{platform::last_os_error().message()});
    }
    command.in = platform::Stdio::descriptor;
    command.in_descriptor = ends[0];
    // A thread of its own does the writing because run_engine_child returns only once the child is
    // done, and input larger than the socket's buffer would block before anything reads it. It
    // borrows `input`, so it must be joined before this function returns.
    feeder = std::thread([&input, fd = ends[1]] {
      std::string_view rest = *input;
      while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::close(fd);
    });
  }
  const auto limit = engine_limit_for(command.args);
  auto run = run_engine_child(command, limit);
  // This process's copy of the reading end is closed before the join. If the child never started
  // or left input unread, that copy would keep the socket open and the feeder could block in
  // `send` forever; with it closed, `send` fails and the loop ends.
  if (input) {
    ::close(ends[0]);
    feeder.join();
  }
  if (!run) {
    if (run.error().kind == platform::ProcessError::Kind::start) {
      return fail(HubLoginError::Docker{fmt::format("could not run docker: {}", run.error().text())});
    }
    return fail(HubLoginError::Docker{engine_run_error_text(command, run.error())});
  }
  if (!run->status.success()) {
    const std::string err(platform::trim_ascii(platform::utf8_lossy(run->err)));
    if (!err.empty()) return fail(HubLoginError::Docker{err});
    // With nothing on standard error the command itself is named: {"compose", "stop", "x"} gives
    // "docker compose stop x exited with an error".
    return fail(HubLoginError::Docker{fmt::format("docker {} exited with an error", fmt::join(args, " "))});
  }
  return std::move(run->out);
}

std::expected<DeregisterOutcome, HubLoginError> deregister_hub(const fs::path& folder, const DeregisterOptions& options) {
  auto stored = read_hub_credentials(folder);
  if (!stored) return fail(HubLoginError::CredentialsUnreadable{stored.error().path, stored.error().reason});
  // A folder without credentials is an outcome, not an error, and neither the server nor the
  // engine is contacted.
  if (!*stored) return DeregisterOutcome::NotAuthorized;
  const auto& credentials = *stored;

  // A reporter runs only from the stack's compose file; without one (a creation that ended after the
  // hub was accepted) the stored login is the newest.
  std::optional<Reporter> reporter;
  // With an error code `exists` does not throw; a path that cannot be examined counts as no stack,
  // and so as no reporter.
  std::error_code no_stack;
  if (auto profile = load_profile(folder); profile && profile->config.reporter && profile->config.reporter->enabled &&
                                           fs::exists(folder / "docker-compose.yaml", no_stack)) {
    reporter = Reporter{profile->config.reporter->host};
  }
  auto client = coordination_client(options.coordination, options.request_timeout);
  if (!client) return fail(HubLoginError::Transport{platform::ErrorChain(client.error().text())});

  auto document = fetch_document(credentials->server, options);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->token_endpoint) return fail(HubLoginError::NoTokenEndpoint{});
  const std::string token_endpoint = *document->token_endpoint;
  const auto removal_endpoint = hub_deletion_url(document->extra, document->token_endpoint);
  if (!removal_endpoint) return fail(HubLoginError::NoTokenEndpoint{});
  // Tokens go only to addresses on the server's own origin.
  for (const auto& [what, endpoint] : {std::pair<std::string_view, const std::string*>{"token_endpoint", &token_endpoint},
                                       {"hub_deletion_endpoint", &*removal_endpoint}}) {
    if (auto safe = check_server_endpoint(credentials->server, what, *endpoint); !safe) {
      return fail(HubLoginError::Discovery{std::move(safe.error())});
    }
  }

  // Whether it runs is asked before the stop, since afterwards the answer would be no. The stop
  // comes before the renewal, so that the reporter does not use or rewrite the same login
  // meanwhile.
  if (reporter) {
    auto running = run_engine_with_input({"compose", "ps", "-q", "--status", "running", reporter->host}, folder,
                                         std::nullopt);
    if (!running) return std::unexpected(std::move(running.error()));
    // `ps -q` prints container ids, so anything but white space means a running container.
    reporter->was_running = running->find_first_not_of(" \t\n\f\r") != std::string::npos;
    if (auto stopped = run_engine_with_input({"compose", "stop", reporter->host}, folder, std::nullopt); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }

  // The lambda collects failures of both the renewal and the removal in `outcome`, so that neither
  // returns past the restart of the reporter below.
  std::expected<DeregisterOutcome, HubLoginError> outcome = [&]() -> std::expected<DeregisterOutcome, HubLoginError> {
    const auto& refresh = credentials->envelope.refresh_token;
    std::string token = credentials->envelope.access_token;
    // Without a refresh token nothing can be renewed; the stored access token is sent as it is,
    // and the server may reject it.
    if (refresh && !refresh->empty()) {
      auto renewed = renewed_token(folder, *credentials, reporter, *client, token_endpoint);
      if (!renewed) return std::unexpected(std::move(renewed.error()));
      token = std::move(*renewed);
    }
    return remove_at_server(*client, *removal_endpoint, token);
  }();

  // Removed and AlreadyGone both retire the stored credentials, and the reporter stays stopped.
  // Failing to set them aside does not change the outcome, because the hub is gone from the server
  // either way.
  if (outcome) {
    (void)set_aside_deregistered_credentials(folder);
    return outcome;
  }
  // After LoginNotPutBack the volume still has the login from before the renewal, so the reporter
  // is left stopped rather than started on it. `--no-deps` keeps the restart to this one service,
  // and its failure does not hide the original error.
  if (!std::holds_alternative<HubLoginError::LoginNotPutBack>(outcome.error().value) && reporter &&
      reporter->was_running) {
    (void)run_engine_with_input({"compose", "up", "-d", "--no-deps", reporter->host}, folder, std::nullopt);
  }
  return outcome;
}

}  // namespace zimbrel::core
