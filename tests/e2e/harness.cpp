/*
 * Runs the built program, docker and other tools as child processes, and gives each test a folder
 * tree and project names that are removed afterwards. `run_process` and Sandbox create a Child,
 * which starts a process group, writes its input and then collects both output streams until the
 * end or the timeout. Engine objects are listed over the local socket once `engine_problem` has
 * recorded an engine id and the socket reports the same one, and through the docker program
 * otherwise. Project names hold the process id, so a later process can remove what a dead one
 * left.
 */
#include "e2e/harness.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/test_paths.hpp"

// POSIX leaves this declaration to the program. `merged_environment` copies from it.
extern char** environ;

namespace zimbrel::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string RunResult::describe() const {
  std::ostringstream s;
  s << "exit " << exit_code << (timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
    << out << "\n--- stderr ---\n" << err;
  return s.str();
}

namespace {

// A change with a value sets the variable and one without removes it. Inherited entries named in
// the changes are dropped first, so a changed name does not appear twice.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into `texts`, which has to stay alive and unchanged until the spawn call
// returns. The null at the end closes the list, as `argv` and the environment need.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Close-on-exec keeps these ends out of other children. One that inherited a write end would hold
// the pipe open, and its reader would not see the end.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Starts a child in a process group of its own with piped standard streams.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int& in_fd, int& out_fd,
            int& err_fd) {
  // A child may end without reading all of its input: the write then fails with EPIPE instead of the
  // signal ending this process. Children get the default action back below.
  static std::once_flag pipe_signal;
  std::call_once(pipe_signal, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by `dup2` are not close-on-exec, so just these three ends reach the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group with the child's own id, so a signal to the negative id also reaches
  // what the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIGPIPE setting made above.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The group, the default signals and the mask set above take effect only with their flags here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto args = argv;
  // A child started in a folder sees it as its PWD, as from a shell: tools such as compose take
  // their working folder's path text from it (a linked folder keeps its own name).
  auto changes = options.env;
  // `fs::absolute` does not resolve links, and `try_emplace` lets a PWD chosen by the caller win.
  if (!options.cwd.empty()) changes.try_emplace("PWD", fs::absolute(options.cwd).string());
  auto env = merged_environment(changes);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  // PATH lookup uses the child's PATH when the options change it.
  std::string program = argv.at(0);
  // `posix_spawn` does no PATH search, so a bare name is looked up here. One that is found nowhere
  // is passed on as it is and taken as a path.
  if (program.find('/') == std::string::npos) {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : env) {
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    }
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry stands for the current folder.
      auto candidate = fs::path(dir.empty() ? "." : dir) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies by now. While this process kept the write ends open, reading
  // would never come to the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // `posix_spawn` returns the error number itself. The constructor that called this will not
  // finish, so its destructor does not run and the remaining ends are closed here.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("could not start " + argv.at(0) + ": " + std::strerror(rc));
  }
  in_fd = in[1];
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

// Follows the shell's convention for signals: a child ended by SIGKILL, number 9, gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads whatever is ready on the two pipes within the budget; closes a pipe at its end.
void read_ready(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  // A stream that has ended is marked by -1 and left out, so `poll` gets zero, one or two entries.
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) return;
  // A timeout and an interrupted poll both read nothing. The callers ask again in their loops.
  if (poll(fds, n, timeout_ms) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up is read too: data may still be waiting, and only a read of zero bytes proves the
    // end.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    bool is_out = fds[i].fd == out_fd;
    if (got > 0) {
      (is_out ? out : err).append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? out_fd : err_fd) = -1;
    }
  }
}

// Child's constructor calls this before any output is read. That is why the input has to be small:
// a child blocked on its own full output pipe would stop reading.
void write_input(int fd, const std::string& input) {
  // Inputs are small: one blocking write, then end of file.
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A child that ended without reading its input is no error here. Its exit code tells the
    // story.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closing is what gives the child its end of input, and it happens for an empty input too.
  close(fd);
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  return child.wait(options.timeout);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_fd = -1;
  pid_ = spawn(argv, options, in_fd, out_fd_, err_fd_);
  write_input(in_fd, options.input);
}

Child::~Child() {
  // A Child that nobody waited for is killed with its group and reaped, so a test that returns
  // early leaves no process running.
  if (!done_) stop(SIGKILL, 10s);
}

void Child::pump(std::chrono::milliseconds budget) {
  read_ready(out_fd_, err_fd_, result_.out, result_.err, static_cast<int>(budget.count()));
}

// `stream` refers to one of the two texts in `result_`, which `pump` extends during the loop. The
// search covers everything received so far, so text that came before the call counts.
bool Child::wait_for_text(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    // When both pipes have ended no more text can come, so the answer is given before the
    // deadline.
    if (Clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(100ms);
  }
  return true;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(result_.out, text, timeout);
}

bool Child::wait_for_error(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(result_.err, text, timeout);
}

// Ends when the child is reaped and both pipes are closed, or at the deadline. Output is read all
// the time, because a child facing a full pipe could not exit.
RunResult Child::finish(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  bool reaped = false;
  while (true) {
    pump(50ms);
    if (!reaped) {
      // Does not block, so the loop can go back to reading.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) reaped = true;
    }
    // The exit alone is not enough: the last output may still be in the pipes, or a grandchild may
    // still be writing.
    if (reaped && out_fd_ < 0 && err_fd_ < 0) break;
    if (Clock::now() >= deadline) {
      result_.timed_out = true;
      // The negative id addresses the whole group, so helpers of the child end as well.
      kill(-pid_, SIGKILL);
      if (!reaped) waitpid(pid_, &status, 0);
      reaped = true;
      // Grandchildren may still hold the pipes: read what is there and stop.
      pump(100ms);
      break;
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  // From here on `wait` and `stop` return the stored result. The process id may be reused after
  // reaping, so it must not be signalled again.
  done_ = true;
  // A timeout gives -1 whatever the kill left in `status`, so it is not mistaken for an exit of
  // the program.
  result_.exit_code = result_.timed_out ? -1 : exit_code_of(status);
  return result_;
}

RunResult Child::wait(std::chrono::milliseconds timeout) {
  if (done_) return result_;
  return finish(timeout);
}

// Signals the group and then waits. A child that ignores the signal is killed by `finish` when the
// timeout is over.
RunResult Child::stop(int signal_number, std::chrono::milliseconds timeout) {
  if (done_) return result_;
  kill(-pid_, signal_number);
  return finish(timeout);
}

// Runs with this process's own environment, including HOME, and not with the sandbox's, unless the
// options say otherwise.
RunResult docker(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

namespace {

// curl may deliver a body in several pieces, hence the append. Returning any other number than the
// bytes given would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A GET over http or https, or over a local socket when `unix_socket` is given: status and body, or
// status 0 and the transport error.
HttpAnswer curl_get(const std::string& url, std::chrono::milliseconds timeout, const std::string& unix_socket = {}) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, "curl_easy_init failed"};
  // With a socket path set, curl connects there and the host in the URL serves only for the
  // request's header.
  if (!unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Makes curl keep its timeouts without signals, which matters in a process with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.status = 0;
    // Replaces whatever part of a body had arrived, so with status 0 the text is the error alone.
    answer.body = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(curl);
  return answer;
}

// The id of the engine the command line talks to, once engine_problem has found it answering.
std::mutex engine_id_mutex;
// Empty until then, and `engine_socket` answers nothing as long as it is.
std::string engine_id;

// A GET of the engine's own interface on its local socket: the body of a 200 answer, or nothing.
std::optional<std::string> engine_socket_get(const std::string& socket, const std::string& path) {
  HttpAnswer answer = curl_get("http://localhost/v1.41" + path, 30s, socket);
  // A transport failure has status 0, so it ends here together with every other answer that is not
  // 200.
  if (answer.status != 200) return std::nullopt;
  return std::move(answer.body);
}

}  // namespace

// Before an id is known this returns nothing and may be asked again. After that the search runs
// once, and its result, found or not, holds for the rest of the process.
std::optional<std::string> engine_socket() {
  std::string id;
  {
    std::lock_guard lock(engine_id_mutex);
    id = engine_id;
  }
  if (id.empty()) return std::nullopt;
  static const std::optional<std::string> found = [&id]() -> std::optional<std::string> {
    const char* host = std::getenv("DOCKER_HOST");
    const char* context = std::getenv("DOCKER_CONTEXT");
    // A context takes its address from docker's own configuration, which is not read here, so the
    // callers use the docker program.
    if (context != nullptr && *context != '\0') return std::nullopt;
    std::string socket = "/var/run/docker.sock";
    if (host != nullptr && *host != '\0') {
      const std::string text = host;
      if (!text.starts_with("unix://")) return std::nullopt;
      socket = text.substr(7);
    }
    const auto info = engine_socket_get(socket, "/info");
    if (!info) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*info, nullptr, false);
    // Another engine could be listening on this socket. Comparing ids keeps the listings, and the
    // removals based on them, on the engine that the docker program uses.
    if (!parsed.is_object() || parsed.value("ID", "") != id) return std::nullopt;
    return socket;
  }();
  return found;
}

std::string real_engine_program() {
  const RunResult which = run_process({"sh", "-c", "command -v docker"});
  if (!which.ok()) return {};
  return which.out.substr(0, which.out.find('\n'));
}

std::optional<std::string> engine_problem() {
  // An engine that answered once is taken to answer for the rest of the process: every fixture asks
  // in its set-up, and each question is two engine programs. A failure is asked again.
  static std::atomic<bool> answered{false};
  if (answered.load()) return std::nullopt;
  RunOptions options;
  options.timeout = 20s;
  RunResult info;
  try {
    // `docker` throws when the program cannot be started at all. That becomes a problem text like
    // the others.
    info = docker({"info", "--format", "{{.ID}}"}, options);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!info.ok()) return info.err.empty() ? info.describe() : info.err;
  auto compose = docker({"compose", "version"}, options);
  if (!compose.ok()) return "docker compose does not answer: " + compose.err;
  {
    std::lock_guard lock(engine_id_mutex);
    // The printed id ends with a line break, which would keep it from ever matching the id from
    // the socket.
    engine_id = info.out;
    while (!engine_id.empty() && (engine_id.back() == '\n' || engine_id.back() == '\r')) engine_id.pop_back();
  }
  // Set last, so whoever sees it also finds the id recorded.
  answered.store(true);
  return std::nullopt;
}

HttpAnswer http_get(const std::string& url, std::chrono::milliseconds timeout) { return curl_get(url, timeout); }

std::string registry_address() {
  const char* port = std::getenv("ZIMBREL_REGISTRY_PORT");
  // A variable that is set but empty counts as not set.
  return std::string("localhost:") + (port != nullptr && *port != '\0' ? port : "5443");
}

namespace {

const std::string project_label = "com.docker.compose.project";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Project names carry the test process's id, so that leftovers of a process that died are found.
const std::regex project_pattern("^ze2e([0-9]+)x[0-9]+-.*$");

// The compose-labelled containers and networks and every volume of the engine, each with its
// project label: three engine runs, whatever the number of projects asked about.
struct EngineObjects {
  std::vector<std::pair<std::string, std::string>> containers;  // id, project
  std::vector<std::pair<std::string, std::string>> networks;    // id, project
  std::vector<std::pair<std::string, std::string>> volumes;     // name, project (empty without the label)
};

// Splits at the first space: `3f2a ze2e41x1-hub` gives the id `3f2a` and the project
// `ze2e41x1-hub`. A missing label becomes an empty project, whether the line ends early or says
// `<no value>`.
std::vector<std::pair<std::string, std::string>> labelled_rows(const RunResult& listing) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& line : lines_of(listing.out)) {
    const auto space = line.find(' ');
    std::string label = space == std::string::npos ? "" : line.substr(space + 1);
    if (label == "<no value>") label.clear();
    rows.emplace_back(line.substr(0, space), std::move(label));
  }
  return rows;
}

// The project label of each object of an engine answer (a list of objects, each with `id_key` and
// `Labels`); nothing when the answer is not such a list.
std::optional<std::vector<std::pair<std::string, std::string>>> labelled_objects(const nlohmann::json& list,
                                                                                const char* id_key) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& object : list) {
    // One odd entry rejects the whole list, so the caller turns to the docker program instead of
    // working with part of a listing.
    if (!object.is_object() || !object.contains(id_key) || !object[id_key].is_string()) return std::nullopt;
    std::string label;
    if (const auto labels = object.find("Labels"); labels != object.end() && labels->is_object()) {
      if (const auto value = labels->find(project_label); value != labels->end() && value->is_string())
        label = value->get<std::string>();
    }
    rows.emplace_back(object[id_key].get<std::string>(), std::move(label));
  }
  return rows;
}

// The same listing from the engine's socket: three requests instead of three programs.
std::optional<EngineObjects> list_engine_objects_from_socket() {
  const auto socket = engine_socket();
  if (!socket) return std::nullopt;
  // The filter is JSON with quotes and braces, so it has to be escaped before it can go into a
  // URL.
  const std::string filter = R"({"label":[")" + project_label + R"("]})";
  char* escaped = curl_easy_escape(nullptr, filter.c_str(), static_cast<int>(filter.size()));
  if (escaped == nullptr) return std::nullopt;
  const std::string filters = std::string("filters=") + escaped;
  curl_free(escaped);
  const auto containers = engine_socket_get(*socket, "/containers/json?all=1&" + filters);
  const auto networks = engine_socket_get(*socket, "/networks?" + filters);
  // Asked for without the filter, because some volumes belong to a project by name alone.
  const auto volumes = engine_socket_get(*socket, "/volumes");
  // The three lists are used together or not at all: one failed request sends the caller to the
  // docker program.
  if (!containers || !networks || !volumes) return std::nullopt;
  const auto volume_answer = nlohmann::json::parse(*volumes, nullptr, false);
  auto container_rows = labelled_objects(nlohmann::json::parse(*containers, nullptr, false), "Id");
  auto network_rows = labelled_objects(nlohmann::json::parse(*networks, nullptr, false), "Id");
  // An engine with no volumes may answer null for the list.
  nlohmann::json volume_list;
  // Without a `Volumes` key the list stays null, which `labelled_objects` refuses. A null under
  // the key becomes an empty list and is accepted.
  if (volume_answer.is_object() && volume_answer.contains("Volumes"))
    volume_list = volume_answer["Volumes"].is_null() ? nlohmann::json::array() : volume_answer["Volumes"];
  auto volume_rows = labelled_objects(volume_list, "Name");
  if (!container_rows || !network_rows || !volume_rows) return std::nullopt;
  return EngineObjects{std::move(*container_rows), std::move(*network_rows), std::move(*volume_rows)};
}

EngineObjects list_engine_objects() {
  // The socket is tried first. The docker runs below build the same rows when it gives no usable
  // answer.
  if (auto objects = list_engine_objects_from_socket()) return std::move(*objects);
  const std::string format = "{{.ID}} {{.Label \"" + project_label + "\"}}";
  EngineObjects objects;
  objects.containers = labelled_rows(docker({"ps", "-a", "--filter", "label=" + project_label, "--format", format}));
  objects.networks = labelled_rows(docker({"network", "ls", "--filter", "label=" + project_label, "--format", format}));
  objects.volumes =
      labelled_rows(docker({"volume", "ls", "--format", "{{.Name}} {{.Label \"" + project_label + "\"}}"}));
  return objects;
}

// Removes the containers, networks and volumes of the projects from one listing of the engine.
void remove_listed_projects(const EngineObjects& objects, const std::set<std::string>& projects) {
  if (projects.empty()) return;
  auto removal = [&](std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& rows,
                     bool by_name_too) {
    // The number of words in the command itself. If no id was added after them the command is not
    // run, since docker refuses a removal without names.
    const std::size_t fixed = args.size();
    for (const auto& [id, project] : rows) {
      // A label has to match exactly. A volume's name may match instead if it starts with the
      // project and an underscore, so `ze2e41x1-hub` does not claim `ze2e41x1-hubs_data`.
      bool ours = projects.contains(project);
      // The program's own volumes beside a project's (a restore's copies of the stores as they were)
      // carry no project label, only its name in front.
      for (auto it = projects.begin(); by_name_too && !ours && it != projects.end(); ++it) ours = id.starts_with(*it + "_");
      if (ours) args.push_back(id);
    }
    if (args.size() > fixed) docker(args);
  };
  // Containers go first: the engine does not remove a network or a volume that a container is
  // still using.
  removal({"rm", "-f", "-v"}, objects.containers, false);
  removal({"network", "rm"}, objects.networks, false);
  removal({"volume", "rm", "-f"}, objects.volumes, true);
}

void sweep_dead_projects() {
  const EngineObjects objects = list_engine_objects();
  std::set<std::string> dead;
  for (const auto* rows : {&objects.containers, &objects.networks, &objects.volumes}) {
    for (const auto& [id, project] : *rows) {
      std::smatch m;
      // Projects whose names do not follow the pattern are skipped, so other work on the same
      // engine is left alone.
      if (!std::regex_match(project, m, project_pattern)) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
      // Signal 0 only asks whether the process exists. For `ze2e4711x3-hub` the question is about
      // process 4711. A process that may not be signalled fails with another error and counts as
      // alive.
      if (kill(pid, 0) != 0 && errno == ESRCH) dead.insert(project);
    }
  }
  remove_listed_projects(objects, dead);
}

// Compose project names allow lower-case letters, digits, dashes and underscores, so `My Hub.1`
// becomes `my-hub-1`.
std::string sanitized(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else out += '-';
  }
  return out;
}

// Numbers the folders across all sandboxes of the process, so the same name used twice still gives
// two projects.
std::atomic<int> folder_counter{0};

}  // namespace

void remove_projects(const std::vector<std::string>& projects) {
  // Spares the listing of the engine for a sandbox that made no folder.
  if (projects.empty()) return;
  remove_listed_projects(list_engine_objects(), std::set<std::string>(projects.begin(), projects.end()));
}

void remove_project(const std::string& project) { remove_projects({project}); }

std::map<std::string, std::string> project_containers(const std::string& project) {
  std::map<std::string, std::string> out;
  // `-a` includes stopped containers, so a test can see their state as well.
  auto r = docker({"ps", "-a", "--filter", "label=" + project_label + "=" + project,
                   "--format", "{{.Names}} {{.State}}"});
  for (const auto& line : lines_of(r.out)) {
    auto space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

Sandbox::Sandbox() {
  static std::once_flag swept;
  // The sweep runs once in a process, when the first sandbox is made.
  std::call_once(swept, sweep_dead_projects);
  std::string pattern = (fs::temp_directory_path() / ("ze2e-" + std::to_string(getpid()) + "-XXXXXX")).string();
  // `mkdtemp` replaces the X characters in place, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  home_ = root_ / "home";
  data_dir_ = root_ / "data";
  fs::create_directories(home_);
  fs::create_directories(data_dir_);
  fs::create_directories(root_ / "deployments");
}

Sandbox::~Sandbox() {
  // Projects are removed before the folder tree, as their containers may still be using files in
  // it.
  tear_down_projects();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Sandbox::tear_down_projects() { remove_projects(projects_); }

// The folder's name doubles as the compose project's name, which compose takes from the folder by
// default. In process 4711 a first folder called `My Hub` becomes `ze2e4711x1-my-hub`. The name is
// recorded for the tear-down, and its form is the one the sweep recognises.
std::filesystem::path Sandbox::make_folder(const std::string& name) {
  auto folder_name = "ze2e" + std::to_string(getpid()) + "x" + std::to_string(++folder_counter) + "-" +
                     sanitized(name);
  auto folder = root_ / "deployments" / folder_name;
  fs::create_directories(folder);
  projects_.push_back(folder_name);
  return folder;
}

std::string Sandbox::project_of(const std::filesystem::path& folder) { return folder.filename().string(); }

void Sandbox::write_file(const std::filesystem::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// `try_emplace` keeps what the test has set itself, so these are only defaults. An entry without a
// value removes the variable, so the developer's own XDG folders are not used.
RunOptions Sandbox::with_sandbox_env(RunOptions options) const {
  options.env.try_emplace("HOME", home_.string());
  options.env.try_emplace("ZIMBREL_DATA_DIR", data_dir_.string());
  options.env.try_emplace("XDG_DATA_HOME", std::nullopt);
  options.env.try_emplace("XDG_CONFIG_HOME", std::nullopt);
  options.env.try_emplace("XDG_CACHE_HOME", std::nullopt);
  // Keeps colour codes out of the output that tests compare as text.
  options.env.try_emplace("NO_COLOR", "1");
  options.env.try_emplace("CLICOLOR_FORCE", std::nullopt);
  if (options.cwd.empty()) options.cwd = root_;
  return options;
}

RunResult Sandbox::zimbrel(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{ZIMBREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, with_sandbox_env(std::move(options)));
}

// Returns while the program is still running, so a test can wait for some output, send a signal or
// stop it.
std::unique_ptr<Child> Sandbox::start_zimbrel(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{ZIMBREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, with_sandbox_env(std::move(options)));
}

RunResult Sandbox::run(const std::vector<std::string>& argv, RunOptions options) const {
  return run_process(argv, with_sandbox_env(std::move(options)));
}

RunResult Sandbox::compose(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           RunOptions options) const {
  std::vector<std::string> argv{"docker", "compose"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Compose looks for its file in the working folder and names the project after it, so this
  // replaces any folder in the options.
  options.cwd = folder;
  return run_process(argv, with_sandbox_env(std::move(options)));
}

namespace {

// Every end-to-end test needs the engine: without it each test process fails here, loudly (a failed
// environment would only mark the tests skipped).
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto problem = engine_problem()) {
      std::fprintf(stderr,
                   "FAILED: the Docker engine does not answer, so the end-to-end tests cannot run: %s\n"
                   "Bring it up with scripts/engine and build the test images with scripts/images.\n",
                   problem->c_str());
      std::fflush(stderr);
      // Ends at once without destructors or exit handlers, and with a failure code that the test
      // runner sees.
      std::_Exit(1);
    }
  }
};

// Registered during static initialisation, before the tests run. gtest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] auto* const engine_environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

// Binding to port 0 lets the kernel choose, and `getsockname` reads the number. Nothing reserves
// the port after the close, so use it soon.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

std::string slurp(const std::filesystem::path& path) { return testing::file_text(path); }

// The indent places the block directly under `services:` in the profile, and `standin_hub_profile`
// looks for the name in exactly this form. For `tarrow` the database is `tarrow_main` and the key
// `tarrowkey`.
std::string standin_service_block(const std::string& name, const std::string& image, bool enabled) {
  return "    " + name + ":\n"
         "      allowed_hosts: []\n"
         "      auth_config:\n        kind: local\n"
         "      databases:\n        main: " + name + "_main\n"
         "      debug: false\n"
         "      enabled: " + std::string(enabled ? "true" : "false") + "\n"
         "      health: health\n"
         "      host: " + name + "\n"
         "      image: " + image + "\n"
         "      internal_port: 8080\n"
         "      mount_github: false\n"
         "      path_config:\n        kind: local\n"
         "      redis_config:\n        kind: local\n"
         "      secret_key: " + name + "key\n";
}

std::string standin_hub_profile(const StandinHub& hub) {
  // Without blocks of its own a hub runs one enabled service, `pimsel`.
  std::string services = hub.services.empty() ? standin_service_block("pimsel", "yormund/pimsel:8") : hub.services;
  for (const char* name : {"cobbard", "gryne", "tarrow", "wendle", "zephran"}) {
    // Services the caller left out are added as disabled. The search includes the indent, the
    // colon and the line break, so a block for `tarrow-ricker` does not pass for `tarrow`.
    if (services.find(std::string("    ") + name + ":\n") == std::string::npos)
      services += standin_service_block(name, std::string("yormund/") + name + ":1", false);
  }
  std::string gateway = "  gateway:\n    auto_https: false\n    enabled: true\n";
  // Port 0 means that the profile does not name an exposed port at all.
  if (hub.port != 0) gateway += "    exposed_http_port: " + std::to_string(hub.port) + "\n";
  gateway += "    host: gateway\n    image: caddy:2.11.4\n    internal_port: 80\n    ssl: false\n";
  // `services:` has to stay the last key, because the blocks are appended to the end of the text.
  return "version: '2.0'\nkind: hub\nbackend: docker\nconfig:\n"
         "  coord_server: https://coord.example.org\n"
         "  db:\n    enabled: true\n    github_repo: yormund/vaultry\n    host: db\n    image: " + hub.db_image + "\n"
         "    postgres_password: pgsecret\n    postgres_user: postgres\n    volume_name: db_data\n"
         "  default_service_grace_period_seconds: " + std::to_string(hub.grace_seconds) + "\n" +
         gateway +
         "  global_admin: admin\n  global_admin_password: adminsecret\n  internal_network: " + hub.network + "\n"
         "  local_redis:\n    enabled: true\n    host: redis\n    image: redis:8.10.1\n    internal_port: 6379\n"
         "  minio:\n    access_key: access\n    console_port: 9001\n    enabled: " +
         std::string(hub.object_storage ? "true" : "false") + "\n    host: rustfs\n"
         "    image: rustfs/rustfs:latest\n    init_container_host: rustfs_init\n"
         "    init_container_image: yormund/init:latest\n    internal_port: 9000\n    root_password: rootpw\n"
         "    root_user: root\n    secret_key: storagesecret\n    volume_name: rustfs_data\n"
         "  tarrow_server: local\n"
         "  services:\n" +
         services;
}

// An empty result means success. Otherwise the text names the step and holds the program's whole
// output.
std::optional<std::string> regenerate_standin_hub(const Sandbox& box, const std::filesystem::path& hub) {
  const RunResult regenerated = box.zimbrel({"hub", "regenerate", "--yes", hub.string()});
  if (!regenerated.ok()) return "hub regenerate: " + regenerated.describe();
  return std::nullopt;
}

std::optional<std::string> start_standin_hub(const Sandbox& box, const std::filesystem::path& hub) {
  // The files are regenerated from the profile first, and `up` is not tried when that fails.
  if (auto failed = regenerate_standin_hub(box, hub)) return failed;
  RunOptions options = in_folder(hub);
  // Allows time for containers to start, and for images to be fetched if the engine lacks them.
  options.timeout = std::chrono::minutes(5);
  if (const RunResult up = box.zimbrel({"up"}, options); !up.ok()) return "up: " + up.describe();
  return std::nullopt;
}

}  // namespace zimbrel::e2e
