// SPDX-License-Identifier: Apache-2.0
#include "crash_points.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

extern "C" {
// Spends a budget of steps across the linker-wrapped pwrite, fsync and ftruncate and kills the
// process when it runs out; until KillAtStep arms it, calls go straight to the real functions.
ssize_t __real_pwrite(int fd, const void* buf, size_t count, off_t at);
int __real_fsync(int fd);
int __real_ftruncate(int fd, off_t length);
ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t at);
int __wrap_fsync(int fd);
int __wrap_ftruncate(int fd, off_t length);
}

namespace {

bool armed = false;
long stepsLeft = 0;

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  // Keeps control from ever returning to the caller, as noreturn promises.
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

}  // namespace testsupport

ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t at) {
  if (!armed) return __real_pwrite(fd, buf, count, at);
  if (stepsLeft == 0 && count > 0) die();
  // With 3 steps left and 10 bytes asked, 3 are written and the process dies below.
  size_t allowed = std::min(count, static_cast<size_t>(stepsLeft));
  ssize_t written = __real_pwrite(fd, buf, allowed, at);
  // A short write uses up only the bytes that reached the file.
  if (written > 0) stepsLeft -= written;
  if (allowed < count) die();  // torn: only the first part reached the file
  return written;
}

int __wrap_fsync(int fd) {
  takeOneStep();
  return __real_fsync(fd);
}

int __wrap_ftruncate(int fd, off_t length) {
  takeOneStep();
  return __real_ftruncate(fd, length);
}
