// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daemon test binary is linked with --wrap=posix_spawn, so that a forked child can die at
// the instant a command would start, as the daemon would in a crash or a power cut there.
namespace testsupport {

// From now on, the process kills itself with SIGKILL instead of starting any program.
void KillAtNextSpawn();

}  // namespace testsupport
