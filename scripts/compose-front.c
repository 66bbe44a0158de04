// Stands in front of the compose plugin on the test engine. Before every `docker compose` run the engine's
// command line runs the plugin once only to ask for its description ("docker-cli-plugin-metadata"), which
// costs a whole start of a large Go program. This answers that question from a copy of the plugin's own
// answer, made when the plugin was installed, and runs the plugin itself for everything else.
//
// Built with -DPLUGIN="path of the plugin" -DMETADATA="path of the copy". The copy is used only while it is
// not older than the plugin's last change (its inode change time, which installing a plugin always moves);
// otherwise the plugin answers.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(PLUGIN) || !defined(METADATA)
#error "build with -DPLUGIN=... -DMETADATA=..."
#endif

static int older(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

// Writes the copy of the description to standard output; 0 when it is missing, out of date or
// cannot be read whole, having written nothing.
static int answer_from_copy(void) {
  struct stat plugin, copy;
  int fd = open(METADATA, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char text[1 << 16];
  ssize_t size = 0;
  if (fstat(fd, &copy) != 0 || stat(PLUGIN, &plugin) != 0 || older(&copy.st_ctim, &plugin.st_ctim) ||
      copy.st_size <= 0 || copy.st_size >= (off_t)sizeof text) {
    close(fd);
    return 0;
  }
  for (ssize_t got; size < copy.st_size; size += got) {
    got = read(fd, text + size, (size_t)(copy.st_size - size));
    if (got < 0 && errno == EINTR) got = 0;
    else if (got <= 0) break;
  }
  close(fd);
  if (size != copy.st_size || text[0] != '{') return 0;
  for (ssize_t done = 0, n; done < size; done += n) {
    n = write(1, text + done, (size_t)(size - done));
    if (n < 0 && errno == EINTR) n = 0;
    else if (n <= 0) return -1;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "docker-cli-plugin-metadata") == 0) {
    int answered = answer_from_copy();
    if (answered != 0) return answered > 0 ? 0 : 1;
  }
  execv(PLUGIN, argv);
  fprintf(stderr, "compose front: cannot run %s: %s\n", PLUGIN, strerror(errno));
  return 127;
}
