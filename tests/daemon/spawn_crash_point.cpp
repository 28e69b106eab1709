// SPDX-License-Identifier: Apache-2.0
#include "spawn_crash_point.hpp"

#include <signal.h>
#include <spawn.h>

namespace {
// Passes each posix_spawn on to the real one until a flag is set, which nothing here clears; a
// forked child that sets it changes only its own copy.
volatile sig_atomic_t killAtSpawn = 0;
}

// Under --wrap the linker resolves this name to the library's own posix_spawn.
extern "C" int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

extern "C" int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (killAtSpawn) ::raise(SIGKILL);
  return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
}

namespace testsupport {
void KillAtNextSpawn() { killAtSpawn = 1; }
}  // namespace testsupport
