// SPDX-License-Identifier: Apache-2.0
#include "korvel/process_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

extern char** environ;

namespace korvel {

namespace {

// Owns one posix_spawn object (file actions or attributes); init() reports the error number
// of a failed init, and only an initialised object is destroyed.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (initialised_) Destroy(&object_);
  }
  int init() {
    int err = Init(&object_);
    initialised_ = err == 0;
    return err;
  }
  T* get() { return &object_; }

 private:
  T object_{};
  bool initialised_ = false;
};

using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Standard output and standard error become one open file, so both streams share its write
// position. stdin is opened last: should outputFd itself be 0, it has been duplicated onto 1
// and 2 by then, and the open replaces only the original.
int addStandardStreams(posix_spawn_file_actions_t* actions, int outputFd) {
  if (int err = posix_spawn_file_actions_adddup2(actions, outputFd, STDOUT_FILENO)) return err;
  if (int err = posix_spawn_file_actions_adddup2(actions, outputFd, STDERR_FILENO)) return err;
  if (int err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return err;
  // Whatever else the daemon holds, close-on-exec or not, stays out of the command.
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// The daemon's own dispositions and mask are not the command's business.
int addDefaultSignals(posix_spawnattr_t* attributes) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int err = posix_spawnattr_setsigdefault(attributes, &all)) return err;
  if (int err = posix_spawnattr_setsigmask(attributes, &none)) return err;
  // A group of its own, so that a stop reaches whatever the command has started too.
  if (int err = posix_spawnattr_setpgroup(attributes, 0)) return err;
  return posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// The system calls would stop at a NUL and run something other than what was asked for.
bool holdsNul(const std::string& path, const std::vector<std::string>& argv) {
  return commons::HoldsNul(path) ||
         std::ranges::any_of(argv, [](const std::string& a) { return commons::HoldsNul(a); });
}

// The null-terminated vector the exec takes, pointing into argv.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Starts the program; the error number when it could not be.
int spawn(const std::string& path, const std::vector<std::string>& argv, int outputFd, pid_t& pid) {
  if (holdsNul(path, argv)) return EINVAL;
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (int err = actions.init()) return err;
  if (int err = attributes.init()) return err;
  if (int err = addStandardStreams(actions.get(), outputFd)) return err;
  if (int err = addDefaultSignals(attributes.get())) return err;
  std::vector<char*> args = argvOf(argv);
  return posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), args.data(), environ);
}

// In the child of clone3, which shares nothing with the parent but is a copy of a process with
// threads: only async-signal-safe calls until the exec. The same set-up as the spawn above.
[[noreturn]] void execInChild(const char* path, char* const* argv, int outputFd, int errorPipe) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) == 0 && ::dup2(outputFd, STDOUT_FILENO) >= 0 && ::dup2(outputFd, STDERR_FILENO) >= 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    if (input >= 0 && ::dup2(input, STDIN_FILENO) >= 0) {
      // errorPipe stays until the exec closes it (close-on-exec) or the failure goes through it.
      (void)::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
      (void)::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
      ::execve(path, argv, environ);
    }
  }
  const int err = errno;
  (void)!::write(errorPipe, &err, sizeof err);
  ::_exit(127);
}

// The child's exec closed the pipe's write end (0), or the child wrote why it failed and ended:
// it is reaped here, and its error number returned.
int execResult(int readEnd, pid_t pid) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(readEnd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof err)) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return err;
}

// clone3 with CLONE_INTO_CGROUP: the child is in the command's cgroup from its first instant,
// so nothing it starts can be outside (posix_spawn of this libc cannot place a child).
int spawnIntoCgroup(const std::string& path, const std::vector<std::string>& argv, int outputFd, int cgroupFd,
                    pid_t& pid) {
  if (holdsNul(path, argv)) return EINVAL;
  std::vector<char*> args = argvOf(argv);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  const commons::UniqueFd readEnd(errorPipe[0]);
  commons::UniqueFd writeEnd(errorPipe[1]);
  clone_args args3{};
  args3.flags = CLONE_INTO_CGROUP;
  args3.exit_signal = SIGCHLD;
  args3.cgroup = static_cast<__u64>(cgroupFd);
  // Blocked across the clone, so that no handler of the daemon runs in the child before its
  // dispositions are back to the defaults (a stop handler there would cancel the daemon's run).
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const long child = ::syscall(SYS_clone3, &args3, sizeof args3);
  if (child == 0) execInChild(path.c_str(), args.data(), outputFd, writeEnd.get());
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return cloneError;
  writeEnd.reset();
  pid = static_cast<pid_t>(child);
  return execResult(readEnd.get(), pid);
}

// Waits until fd is readable or timeoutMillis (-1: none) have passed. The revents of each.
std::array<short, 2> waitReadable(std::array<int, 2> fds, int timeoutMillis) {
  std::array<pollfd, 2> polled{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
  while (::poll(polled.data(), polled.size(), timeoutMillis) < 0) {
    if (errno != EINTR) return {POLLERR, 0};
  }
  return {polled[0].revents, polled[1].revents};
}

// Returns once the program has ended (it is left for waitForEnd to reap, so its pid and its
// group's id cannot be taken by another process meanwhile), ending it when stopFd says so.
void endOnStop(pid_t pid, int stopFd) {
  if (stopFd < 0) return;
  // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage: the system call itself.
  commons::UniqueFd program(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!program) return;  // no process descriptors here: the stop waits for the program's end
  if (auto [ended, stop] = waitReadable({program.get(), stopFd}, -1); ended || !(stop & POLLIN)) return;
  ::kill(-pid, SIGTERM);
  (void)waitReadable({program.get(), -1}, static_cast<int>(kStopGrace.count()));
  ::kill(-pid, SIGKILL);
}

commons::Result<int> waitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return commons::Fail(commons::Format("wait: %s", commons::ErrnoText(errno)));
  }
  return status;
}

commons::Status describeEnd(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return commons::Fail(commons::Format("exit status %d", WEXITSTATUS(status)));
  }
  std::string text = "signal: " + commons::SignalText(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return commons::Fail(text);
}

}  // namespace

commons::Status runProcess(const std::string& path, const std::vector<std::string>& argv, int outputFd, int stopFd,
                           int cgroupFd) {
  pid_t pid = -1;
  const int err =
      cgroupFd < 0 ? spawn(path, argv, outputFd, pid) : spawnIntoCgroup(path, argv, outputFd, cgroupFd, pid);
  if (err) return std::unexpected(commons::SysError("fork/exec", path, err));
  endOnStop(pid, stopFd);
  auto status = waitForEnd(pid);
  if (!status) return std::unexpected(status.error());
  return describeEnd(*status);
}

}  // namespace korvel
