// The runtime's start hook that hands a new container's network namespace to dockerd: the request and
// answer of dockerd's own `libnetwork-setkey`, without starting the daemon's program again.
// Arguments: libnetwork-setkey -exec-root=FOLDER CONTAINER-ID CONTROLLER-ID; the state on standard input.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "libnetwork-setkey: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  const char* exec_root = "/run/docker";
  const char* ids[2] = {0, 0};
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    // The hook's own name is skipped wherever it appears, so it is never taken for an id. Whatever
    // follows the second id is ignored.
    if (strcmp(argv[i], "libnetwork-setkey") == 0) continue;
    if (strncmp(argv[i], "-exec-root=", 11) == 0) exec_root = argv[i] + 11;
    else if (strncmp(argv[i], "--exec-root=", 12) == 0) exec_root = argv[i] + 12;
    else if (n < 2) ids[n++] = argv[i];
  }
  if (n < 2) return fail("expects a container and a controller");

  static char state[1 << 16];
  size_t size = 0;
  // One read may bring just a part of the state, so reading goes on until end of input or 65,535
  // bytes, which leaves a byte for the terminator strstr needs.
  for (ssize_t got; size < sizeof state - 1 && (got = read(0, state + size, sizeof state - 1 - size)) != 0;) {
    if (got < 0) return fail("cannot read the state");
    size += (size_t)got;
  }
  state[size] = '\0';
  // No JSON parser is involved: the first "pid" in quotes counts. From `"pid": 4242` the 5 skips
  // the quoted key, the loop below skips the colon and the space, and strtol reads 4242.
  const char* at = strstr(state, "\"pid\"");
  if (at == NULL) return fail("the state holds no pid");
  at += 5;
  while (isspace((unsigned char)*at) || *at == ':') ++at;
  char* end;
  long pid = strtol(at, &end, 10);
  if (end == at || pid <= 0) return fail("the state's pid is not a number");

  struct sockaddr_un address = {.sun_family = AF_UNIX};
  // snprintf returns the length it needed, so a result as large as the buffer means the path was
  // cut off.
  if (snprintf(address.sun_path, sizeof address.sun_path, "%s/libnetwork/%s.sock", exec_root, ids[1]) >=
      (int)sizeof address.sun_path)
    return fail("the socket path is too long");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return fail("cannot reach dockerd");
  char request[512];
  // Container c1 with pid 4242 gives {"ContainerID":"c1","Key":"/proc/4242/ns/net"} and a newline.
  int length = snprintf(request, sizeof request, "{\"ContainerID\":\"%s\",\"Key\":\"/proc/%ld/ns/net\"}\n", ids[0], pid);
  if (length < 0 || length >= (int)sizeof request) return fail("the container id is too long");
  // write may accept less than it was given, so the rest is sent in further rounds.
  for (int sent = 0; sent < length;) {
    ssize_t put = write(fd, request + sent, (size_t)(length - sent));
    if (put <= 0) return fail("cannot send the key");
    sent += (int)put;
  }
  char answer[1025];
  ssize_t got = read(fd, answer, sizeof answer - 1);
  if (got <= 0) return fail("dockerd did not answer");
  answer[got] = '\0';
  // Any answer other than exactly "success" is passed on as the error text, with exit code 1.
  if (strcmp(answer, "success") != 0) {
    fprintf(stderr, "%s\n", answer);
    return 1;
  }
  return 0;
}
