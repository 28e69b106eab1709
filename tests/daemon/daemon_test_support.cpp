// SPDX-License-Identifier: Apache-2.0
#include "daemon_test_support.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "commons/util/sys_error.hpp"

namespace testsupport {

namespace {

// Starts the korvel binary in a child with its own mount namespace and its own view of /etc, then
// reads its output back until a deadline. Start forks, and the child reports a failed setup step
// over a status pipe that closes by itself on exec, so the parent knows how it went before it
// hands out a process object. From then on readMore does the polling and reading: standard output
// goes to pending_, standard error to errText_, and NextLine, Lines and WaitForExit draw on these.
// A pid_ of -1 marks a child already reaped or moved elsewhere.
struct Pipe {
  commons::UniqueFd read;
  commons::UniqueFd write;
};

// Both ends are close-on-exec. The copies that dup2 makes in the child lose that flag and survive
// the exec, while the originals vanish with it.
Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return Pipe{commons::UniqueFd(fds[0]), commons::UniqueFd(fds[1])};
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error(commons::SysError("mkdir", path, errno).message);
}

// Clamped at 0 because poll takes a negative time-out as waiting without end. With 0 it still
// picks up what has already arrived.
int remainingMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// After fork in a child that is about to exec: only async-signal-safe calls from here on.
[[noreturn]] void failSetup(int statusFd, const char* step) {
  // Saved first, since the writes below may change errno. The message is the raw int followed by
  // the step's name without a terminator; Start splits it at sizeof(int).
  int err = errno;
  (void)!::write(statusFd, &err, sizeof err);
  (void)!::write(statusFd, step, ::strlen(step));
  ::_exit(127);
}

}  // namespace

std::optional<std::string> NamespaceTestsUnavailable() {
  if (!IsRoot()) return "needs root: runs korvel in a private mount namespace with an overlay on /etc";
  if (!KernelHasFileSystem("overlay")) return "the kernel has no overlay file system for a private /etc";
  return std::nullopt;
}

commons::Result<KorvelProcess> KorvelProcess::Start(const TempDir& scratch,
                                                    const std::map<std::string, std::string>& files) {
  // An overlay needs its upper and work directories on one file system, so both lie in the same
  // scratch directory.
  const std::string upper = scratch / "upper", work = scratch / "work", korvelDir = upper + "/korvel";
  makeDir(upper);
  makeDir(work);
  makeDir(korvelDir);
  // Opaque: whatever the host has in /etc/korvel stays invisible to the child.
  if (::setxattr(korvelDir.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    return std::unexpected(commons::SysError("setxattr", korvelDir, errno));
  }
  for (const auto& [name, content] : files) WriteFile(korvelDir + "/" + name, content);

  // Put together before the fork, so that the child allocates nothing between fork and exec.
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  const char* const argv[] = {KORVEL_BINARY, nullptr};
  Pipe out = makePipe(), err = makePipe(), status = makePipe();
  ::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(commons::SysError("fork", KORVEL_BINARY, errno));
  if (pid == 0) {
    ::dup2(out.write.get(), STDOUT_FILENO);
    ::dup2(err.write.get(), STDERR_FILENO);
    if (::unshare(CLONE_NEWNS) != 0) failSetup(status.write.get(), "unshare");
    // The new namespace inherits the propagation of the old one. Where / is shared, the overlay
    // mounted next would also appear on the host's /etc without this step.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failSetup(status.write.get(), "private /");
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) failSetup(status.write.get(), "overlay /etc");
    ::execv(KORVEL_BINARY, const_cast<char* const*>(argv));
    failSetup(status.write.get(), "exec");
  }
  // The parent has to give up its write ends, or its reads would see no end of file; the read of
  // the status pipe below would then block.
  out.write.reset();
  err.write.reset();
  status.write.reset();
  // From here the object owns the child, so the failure return below also kills and reaps it.
  KorvelProcess process(pid, std::move(out.read), std::move(err.read));
  // Close-on-exec: an empty status pipe means the exec happened.
  std::string failure = ReadAllFrom(status.read.get());
  // A failed overlay mount with errno 19 arrives as 4 bytes of int and the 12 characters "overlay
  // /etc".
  if (failure.size() >= sizeof(int)) {
    int setupErrno = 0;
    ::memcpy(&setupErrno, failure.data(), sizeof setupErrno);
    return commons::Fail("namespace setup, " + failure.substr(sizeof(int)) + ": " + commons::ErrnoText(setupErrno));
  }
  return process;
}

KorvelProcess::KorvelProcess(pid_t pid, commons::UniqueFd out, commons::UniqueFd err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

// The source is left with pid -1, so one destructor alone kills and reaps the child.
KorvelProcess::KorvelProcess(KorvelProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pending_(std::move(o.pending_)),
      errText_(std::move(o.errText_)),
      outEnded_(o.outEnded_) {}

KorvelProcess::~KorvelProcess() {
  // To kill, 0 or a negative number would mean a process group or even every process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool KorvelProcess::readMore(std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0}};
  if (!out_ && !err_) return false;
  int ready = ::poll(fds.data(), fds.size(), remainingMillis(deadline));
  // An interrupted wait counts as progress: the caller comes back, with the time-out worked out
  // anew from the deadline.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[4096];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A closed writer can show up as POLLHUP without POLLIN; the read then returns 0 and the
    // stream is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    commons::UniqueFd& fd = i == 0 ? out_ : err_;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) {
      fd.reset();
      if (i == 0) outEnded_ = true;
      continue;
    }
    (i == 0 ? pending_ : errText_).append(buf, static_cast<std::size_t>(n));
  }
  // True also when just standard error had data, so NextLine has to look through pending_ again.
  return true;
}

std::optional<std::string> KorvelProcess::NextLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // A last piece without a line end is not returned; it stays in pending_.
    if (outEnded_ || !readMore(deadline)) return std::nullopt;
  }
}

std::vector<std::string> KorvelProcess::Lines(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> lines;
  while (lines.size() < n) {
    auto line = NextLine(deadline);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

KorvelProcess::Exit KorvelProcess::WaitForExit(std::chrono::steady_clock::time_point deadline) {
  Exit result;
  while (auto line = NextLine(deadline)) result.stdoutLines.push_back(std::move(*line));
  // Standard error can outlast standard output. Up to here readMore collected it along the way, so
  // a full pipe could not block the child.
  while (err_ && readMore(deadline)) {
  }
  result.stderrText = errText_;
  if (out_ || err_) return result;  // still writing at the deadline: the destructor kills it
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may belong to another process, so the destructor must not signal it.
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

korvel::State SessionStateIn(const std::string& dir, std::shared_ptr<const commons::PublicKey> publicKey) {
  korvel::State state;
  state.publicKey = std::move(publicKey);
  state.props.Set("LOG_DIR", dir + "/logs");
  state.props.Set("JTI_STORE", dir + "/jti");
  state.props.Set("TOKEN_STORE", dir + "/tokens");
  state.props.Set("REVOKED_KEYS", dir + "/revoked-keys");
  state.machineIdFile = dir + "/machine-id";
  return state;
}

}  // namespace testsupport
