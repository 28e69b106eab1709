// SPDX-License-Identifier: Apache-2.0
// tovra-pass, the pass service (service.hpp). systemd hands it the listening socket
// (tovra-pass.socket); outside systemd, `tovra-pass --listen PATH` makes the socket itself.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "commons/util/unique_fd.hpp"
#include "tovra-pass/service.hpp"

namespace {

constexpr int kFirstPassedFd = 3;  // sd_listen_fds(3)

bool handedBySystemd() {
  const char* pid = ::getenv("LISTEN_PID");
  const char* fds = ::getenv("LISTEN_FDS");
  return pid && fds && std::string_view(fds) == "1" && std::to_string(::getpid()) == pid;
}

// Every user may connect: the service sorts callers by their uid. The socket is made with its
// mode (0666, through the umask), not given it by a chmod of the path afterwards, which would
// follow whatever someone put at that name meanwhile. -1 with errno set, for perror.
int listenOn(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path.copy(address.sun_path, path.size());
  commons::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  ::unlink(path.c_str());
  const mode_t previous = ::umask(0111);
  const bool bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd.get(), SOMAXCONN) != 0) return -1;
  return fd.release();
}

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  if (argc == 1 && handedBySystemd()) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    fd = kFirstPassedFd;
  } else if (argc == 3 && std::string_view(argv[1]) == "--listen") {
    fd = listenOn(argv[2]);
    if (fd < 0) std::perror(argv[2]);
  } else {
    std::fputs("usage: tovra-pass [--listen PATH]  (started by tovra-pass.socket)\n", stderr);
    return 2;
  }
  return fd < 0 ? 1 : tovrapass::Serve(fd);
}
