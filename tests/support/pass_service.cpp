// SPDX-License-Identifier: Apache-2.0
#include "support/pass_service.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "commons/util/unique_fd.hpp"

namespace testsupport {

namespace {

commons::UniqueFd listenOn(const std::string& socket) {
  commons::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ::unlink(address.sun_path);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0)
    throw std::runtime_error("cannot listen on " + socket + ": " + ::strerror(errno));
  return fd;
}

// The caller's environment without PAM_WRAPPER: the service is no PAM program, and pam_wrapper,
// preloaded in a test, would make a directory in /tmp for it (and for the shell) that a killed
// service never removes.
std::vector<std::string> serviceEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("PAM_WRAPPER")) continue;
    out.emplace_back(*entry);
  }
  return out;
}

}  // namespace

PassService::PassService(const std::string& binary, const std::string& socket) {
  const commons::UniqueFd listening = listenOn(socket);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, listening.get(), 3);
  // The shell's pid is the service's once it execs: LISTEN_PID names it, as systemd's does. A
  // test killed before its end (a time-out) takes the service with it.
  const std::string script = "LISTEN_PID=$$ LISTEN_FDS=1 exec setpriv --pdeathsig KILL " + binary;
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  std::vector<std::string> environment = serviceEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + binary + ": " + ::strerror(spawned));
}

PassService::~PassService() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testsupport
