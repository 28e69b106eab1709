/* trace_attach PID: whether the calling user may trace PID, as a debugger would attach to it.
 * trace_attach child: the same for a child of its own, which any user may trace, so that a
 * refusal is known to be the target's and not the tool's. Prints "attached" or
 * "refused: ERRNO-NAME". */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pid_t pid;
  if (strcmp(argv[1], "child") == 0) {
    pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
  } else {
    pid = (pid_t)atoi(argv[1]);
  }
  int status = 0;
  if (ptrace(PTRACE_ATTACH, pid, NULL, NULL) != 0) {
    printf("refused: %s\n", strerrorname_np(errno));
    return 1;
  }
  waitpid(pid, &status, __WALL);
  ptrace(PTRACE_DETACH, pid, NULL, NULL);
  if (strcmp(argv[1], "child") == 0) kill(pid, SIGKILL);
  puts("attached");
  return 0;
}
