/* SPDX-License-Identifier: Apache-2.0 */
/* Preloaded into korvel by the crash scenario: the process dies by SIGKILL at the instant it
 * would start a command, as it would in a crash or a power cut there. */
#include <signal.h>
#include <spawn.h>

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  (void)pid, (void)path, (void)actions, (void)attributes, (void)argv, (void)envp;
  raise(SIGKILL);
  return -1;
}
