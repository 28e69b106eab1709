// SPDX-License-Identifier: Apache-2.0
// await [-t SECONDS] WATCH... -- COMMAND [ARG...]
// Runs COMMAND until it succeeds: first at once, then again each time a WATCH changes, and
// never on a timer, so that a scenario's wait ends at the change it waits for. The watches
// are set before the first run: a change while COMMAND runs makes it run again.
// A WATCH is a directory or file (something made, written, renamed or removed in it or at
// it) or /proc/PID/mounts (a mount or unmount where PID lives).
// Exit status: 0 once COMMAND succeeded, 1 at the timeout, 2 when a WATCH cannot be
// watched or COMMAND cannot be run. COMMAND must not write into what it watches.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_WATCHES = 32, FOREVER = -1 };
// Reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) are left out: COMMAND's own would wake us.
static const unsigned CHANGES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

struct watches {
  struct pollfd fds[MAX_WATCHES + 1];  // [0] is the inotify descriptor, then mount tables
  int n;
};

static int fail(const char* what, const char* arg) {
  fprintf(stderr, "await: %s %s: %s\n", what, arg, strerror(errno));
  return 2;
}

static int is_mounts(const char* w) {
  size_t len = strlen(w);
  return strncmp(w, "/proc/", 6) == 0 && len > 7 && strcmp(w + len - 7, "/mounts") == 0;
}

static int add(struct watches* ws, const char* w) {
  if (!is_mounts(w)) return inotify_add_watch(ws->fds[0].fd, w, CHANGES) < 0 ? fail("cannot watch", w) : 0;
  if (ws->n > MAX_WATCHES) {
    errno = E2BIG;
    return fail("too many watches at", w);
  }
  // The mount table reports a change once per open file, at the next poll after it.
  int fd = open(w, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", w);
  ws->fds[ws->n++] = (struct pollfd){.fd = fd, .events = POLLPRI};
  return 0;
}

// 1 when COMMAND succeeded, 0 when it failed, -1 when it could not be run.
static int succeeds(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void drain(struct watches* ws) {
  char buf[4096];
  while (read(ws->fds[0].fd, buf, sizeof buf) > 0) {
  }
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int wait_for(struct watches* ws, char** command, double timeout) {
  double deadline = now() + timeout;
  for (;;) {
    int ok = succeeds(command);
    if (ok > 0) return 0;
    if (ok < 0) {
      fprintf(stderr, "await: cannot run %s\n", command[0]);
      return 2;
    }
    int ms = FOREVER;
    if (timeout >= 0) {
      double left = deadline - now();
      if (left <= 0) return 1;
      ms = (int)(left * 1000) + 1;
    }
    int ready = poll(ws->fds, ws->n, ms);
    if (ready < 0 && errno != EINTR) return fail("poll", "");
    if (ready == 0) return 1;
    drain(ws);
  }
}

int main(int argc, char** argv) {
  double timeout = -1;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
    timeout = strtod(argv[i + 1], NULL);
    i += 2;
  }
  struct watches ws = {.n = 1};
  ws.fds[0] = (struct pollfd){.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC), .events = POLLIN};
  if (ws.fds[0].fd < 0) return fail("inotify", "");
  for (; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (add(&ws, argv[i]) != 0) return 2;
  if (i + 1 >= argc) {
    fputs("usage: await [-t SECONDS] WATCH... -- COMMAND [ARG...]\n", stderr);
    return 2;
  }
  return wait_for(&ws, argv + i + 1, timeout);
}
