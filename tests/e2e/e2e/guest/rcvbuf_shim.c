/* SPDX-License-Identifier: Apache-2.0 */
/* Preloaded into korvel by the overflow scenario: with E2E_RCVBUF set, every receive buffer
 * size a socket is given becomes that many bytes, so that a burst of events overflows it.
 * libudev asks for 128 MiB, which no test burst could fill. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  static int (*real)(int, int, int, const void*, socklen_t);
  if (!real) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  const char* wanted = getenv("E2E_RCVBUF");
  if (wanted && level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE)) {
    int half = atoi(wanted) / 2; /* the kernel doubles what it is given */
    return real(fd, level, name, &half, sizeof half);
  }
  return real(fd, level, name, value, length);
}
