/*
 * Opens a web address in the desktop's browser without blocking the caller. The address must first
 * pass the check here, which tests scheme and characters before curl parses the host; only then is
 * the opener spawned, and a detached thread collects its exit.
 */
#include "platform/browser.hpp"

#include "platform/http_curl.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program; the spawn below passes it on so the opener gets
// this process's environment.
extern char** environ;

namespace zimbrel::platform {
namespace {

// The prefix must be given in lower case, since only the text is folded, and only for ASCII
// letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_address(std::string_view address) {
  if (!starts_with_ignoring_case(address, "http://") && !starts_with_ignoring_case(address, "https://")) return false;
  // The host follows "://" at once; curl would read "https:///x" as the host "x".
  std::string_view rest = address.substr(address.find("://") + 3);
  if (rest.empty() || rest.front() == '/') return false;
  // Unsigned matters: as a negative char, a byte from 0x80 up would compare below 0x20 and be
  // refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const auto library = curl_library();
  // Without the curl library no address can be checked, so each is refused.
  if (!library) return false;
  const CurlLibrary& curl = **library;
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> url(curl.url(), curl.url_cleanup);
  if (!url) return false;
  // curl needs a terminated string, which a string_view does not promise.
  std::string text(address);
  if (curl.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl.url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  bool has_host = host[0] != '\0';
  curl.free(host);
  return has_host;
}

BrowserOutcome open_in_browser(std::string_view address) {
  if (!is_web_address(address)) return BrowserOutcome::NotWebAddress;
  std::string program = "xdg-open";
  std::string argument(address);
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return BrowserOutcome::NotStarted;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (failed != 0) return BrowserOutcome::NotStarted;
  // Reap the opener when it ends so that it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return BrowserOutcome::Started;
}

}  // namespace zimbrel::platform
