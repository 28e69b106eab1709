// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tokens test binary is linked with --wrap=pwrite, --wrap=fsync and --wrap=ftruncate, so
// that a forked child can die part-way through a save as it would in a crash. Every byte that
// pwrite puts in a file is one step, and so is every fsync and every ftruncate.
#include <string>
#include <vector>

namespace testsupport {

// From now on, the process kills itself with SIGKILL just before step number `step`
// (counted from 0), which may fall in the middle of a write.
void KillAtStep(long step);

// The paths of the descriptors fsync was called on, in order, since Paths() was last cleared.
struct SyncLog {
  static std::vector<std::string>& Paths();
};

}  // namespace testsupport
