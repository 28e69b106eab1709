// SPDX-License-Identifier: Apache-2.0
/* The command the plug benchmark signs: it tells when it started, on the clocks the guest's
 * udev monitor and kernel use. Linked statically, so that no loader work stands between the
 * daemon's exec and the reading. */
#include <stdio.h>
#include <time.h>

static void print_clock(const char* name, clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) == 0) printf("%s=%lld.%09ld\n", name, (long long)ts.tv_sec, ts.tv_nsec);
}

int main(void) {
  print_clock("monotonic", CLOCK_MONOTONIC);
  print_clock("boottime", CLOCK_BOOTTIME);
  return 0;
}
