// SPDX-License-Identifier: Apache-2.0
#include "crash_points.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

extern "C" {
// The linker binds the __real_ names to the genuine functions; C linkage keeps all six names
// unmangled so that they match.
ssize_t __real_pwrite(int fd, const void* buf, size_t count, off_t at);
int __real_fsync(int fd);
int __real_ftruncate(int fd, off_t length);
ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t at);
int __wrap_fsync(int fd);
int __wrap_ftruncate(int fd, off_t length);
}

namespace {

bool armed = false;
// Must not go negative: __wrap_pwrite casts it to size_t.
long stepsLeft = 0;

// SIGKILL cannot be caught, so no destructor or buffer flush runs.
[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

void takeOneStep() {
  if (!armed) return;
  if (stepsLeft == 0) die();
  --stepsLeft;
}

}  // namespace

namespace testsupport {

void KillAtStep(long step) {
  armed = true;
  stepsLeft = step;
}

std::vector<std::string>& SyncLog::Paths() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace testsupport

ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t at) {
  if (!armed) return __real_pwrite(fd, buf, count, at);
  if (stepsLeft == 0 && count > 0) die();
  // With 4 steps left, a 10-byte write puts 4 bytes in the file and dies; a 4-byte write returns,
  // and the next step dies.
  size_t allowed = std::min(count, static_cast<size_t>(stepsLeft));
  ssize_t written = __real_pwrite(fd, buf, allowed, at);
  if (written > 0) stepsLeft -= written;
  if (allowed < count) die();  // torn: only the first part reached the file
  return written;
}

int __wrap_fsync(int fd) {
  char path[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  // Logged even when unarmed; readlink adds no terminator, hence the length.
  testsupport::SyncLog::Paths().emplace_back(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Counted before the real call, so dying here leaves the file unsynced.
  takeOneStep();
  return __real_fsync(fd);
}

int __wrap_ftruncate(int fd, off_t length) {
  takeOneStep();
  return __real_ftruncate(fd, length);
}
