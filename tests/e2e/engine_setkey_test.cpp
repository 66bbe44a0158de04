// The test engine's network start hook (scripts/setkey.c, installed by scripts/engine): the line it
// sends dockerd's socket, what it does with the answer, and that the engine's containers start with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const fs::path kEngineDir = "/usr/local/libexec/zimbrel-test";

// A stand-in for dockerd's libnetwork socket: takes one connection, keeps what it was sent, answers.
class KeySocket {
 public:
  KeySocket(const fs::path& path, std::string answer) {
    fs::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, answer] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[1024];
      while (received_.find('\n') == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  ~KeySocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // What the hook sent, once it has ended.
  const std::string& received() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

TEST(EngineSetkey, SendsTheNamespaceOfTheStatesPidAndHeedsTheAnswer) {
  ASSERT_TRUE(fs::exists(kEngineDir / "setkey")) << "scripts/engine installs " << (kEngineDir / "setkey");
  const Sandbox box;
  struct Case {
    std::string state;
    std::string answer;
    int exit_code;
    std::string sent;  // the line the socket receives; empty when the hook must not get that far
    std::string error;
  };
  const Case cases[] = {
      {R"({"ociVersion":"1.0.2","id":"c1","status":"creating","pid":4242,"bundle":"/b"})", "success", 0,
       "{\"ContainerID\":\"c0ffee\",\"Key\":\"/proc/4242/ns/net\"}\n", ""},
      {R"({"id":"c1", "pid" : 17})", "success", 0, "{\"ContainerID\":\"c0ffee\",\"Key\":\"/proc/17/ns/net\"}\n", ""},
      {R"({"id":"c1","pid":17})", "sandbox for c0ffee not found", 1,
       "{\"ContainerID\":\"c0ffee\",\"Key\":\"/proc/17/ns/net\"}\n", "sandbox for c0ffee not found"},
      {R"({"id":"c1"})", "success", 1, "", "the state holds no pid"},
      {R"({"id":"c1","pid":"x"})", "success", 1, "", "the state's pid is not a number"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const fs::path root = box.root() / ("exec" + std::to_string(index++));
    KeySocket socket(root / "libnetwork" / "ab12cd34ef56.sock", c.answer);
    RunOptions options;
    options.input = c.state;
    options.timeout = std::chrono::seconds(10);
    const RunResult hook = run_process(
        {(kEngineDir / "setkey").string(), "libnetwork-setkey", "-exec-root=" + root.string(), "c0ffee", "ab12cd34ef56"},
        options);
    EXPECT_EQ(hook.exit_code, c.exit_code) << hook.describe();
    if (!c.error.empty()) {
      EXPECT_THAT(hook.err, HasSubstr(c.error));
    }
    EXPECT_EQ(socket.received(), c.sent);
  }

  const RunResult unreachable = run_process({(kEngineDir / "setkey").string(), "libnetwork-setkey",
                                             "-exec-root=" + (box.root() / "none").string(), "c0ffee", "ab12cd34ef56"},
                                            with_input(R"({"pid":1})"));
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_THAT(unreachable.err, HasSubstr("cannot reach dockerd"));
  const RunResult short_of_ids = run_process({(kEngineDir / "setkey").string(), "libnetwork-setkey", "c0ffee"},
                                             with_input(R"({"pid":1})"));
  EXPECT_EQ(short_of_ids.exit_code, 1);
  EXPECT_THAT(short_of_ids.err, HasSubstr("expects a container and a controller"));
}

// The engine's containers start with the hook above and a configuration version crun 1.8 takes where
// the daemon's default runtime is the set-up's wrapper (a daemon the set-up started), with the daemon's
// own hook elsewhere, and find each other by name on their network either way. The bundle is the one
// the container's runtime shim works in, found from the pid the daemon gives: where a daemon keeps its
// bundles depends on the containerd it runs with.
TEST(EngineSetkey, TheEnginesContainersStartWithItAndResolveEachOther) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  const RunResult info = docker({"info", "--format", "{{json .DefaultRuntime}}\t{{json .Runtimes}}"});
  ASSERT_TRUE(info.ok()) << info.describe();
  const auto tab = info.out.find('\t');
  ASSERT_NE(tab, std::string::npos) << info.out;
  const auto runtime = nlohmann::json::parse(info.out.substr(0, tab), nullptr, false);
  const auto runtimes = nlohmann::json::parse(info.out.substr(tab + 1), nullptr, false);
  ASSERT_TRUE(runtime.is_string() && runtimes.is_object()) << info.out;
  const auto& program = runtimes.value(runtime.get<std::string>(), nlohmann::json::object());
  const bool wrapped = program.value("path", "") == (kEngineDir / "crun").string();

  const std::string network = "ze2e-setkey-" + std::to_string(::getpid());
  const std::string name = network + "-a";
  ASSERT_TRUE(docker({"network", "create", network}).ok());
  const RunResult started =
      docker({"run", "-d", "--rm", "--name", name, "--network", network, "--entrypoint", "sleep", "yormund/pimsel:7", "60"});
  ASSERT_TRUE(started.ok()) << started.describe();
  std::string id = started.out;
  while (!id.empty() && id.back() == '\n') id.pop_back();

  const RunResult pid = docker({"inspect", "--format", "{{.State.Pid}}", id});
  ASSERT_TRUE(pid.ok()) << pid.describe();
  const std::string stat = slurp("/proc/" + std::to_string(std::atoi(pid.out.c_str())) + "/stat");
  const auto close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos) << "no process " << pid.out;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t shim = 0;
  fields >> state >> shim;
  std::error_code error;
  const fs::path bundle = fs::read_symlink("/proc/" + std::to_string(shim) + "/cwd", error);
  ASSERT_FALSE(error) << "the shim's folder (pid " << shim << "): " << error.message();
  EXPECT_EQ(bundle.filename(), id);
  const std::string config = slurp(bundle / "config.json");
  if (wrapped) {
    EXPECT_THAT(config, HasSubstr("\"ociVersion\":\"1.0.2\""));
    EXPECT_THAT(config, HasSubstr("\"path\":\"" + (kEngineDir / "setkey").string() + "\",\"args\":[\"libnetwork-setkey\""));
  } else {
    EXPECT_THAT(config, ContainsRegex(R"("path":"/proc/[0-9]+/exe","args":\["libnetwork-setkey")"));
  }

  const RunResult resolved = docker({"run", "--rm", "--network", network, "--entrypoint", "getent", "yormund/pimsel:7",
                                     "hosts", name});
  EXPECT_TRUE(resolved.ok()) << resolved.describe();
  EXPECT_THAT(resolved.out, HasSubstr(name));
  docker({"rm", "-f", name});
  docker({"network", "rm", network});
}

}  // namespace
}  // namespace zimbrel::e2e
