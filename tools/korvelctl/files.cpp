// SPDX-License-Identifier: Apache-2.0
#include "files.hpp"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace korvelctl {

using commons::Fail;
using commons::SysError;
using commons::UniqueFd;

namespace {

// Puts files on disk with content and directory entry both synced before success is reported, and
// reads secrets with terminal echo off. A new file is created in place, while a replacement is
// staged under a temporary name and renamed over the old one. Every secret goes through readLine,
// with an EchoOff alive around it when the source is a terminal. EchoOff shares the saved settings
// with the signal handler through globals, so only one may be alive at a time.
constexpr std::size_t kMaxSecretBytes = 4096;

commons::Status writeAndSync(int fd, const std::string& path, std::string_view content) {
  if (auto w = commons::WriteAll(fd, path, content); !w) return w;
  if (::fsync(fd) != 0) return std::unexpected(SysError("fsync", path, errno));
  return {};
}

// What an interrupt must put back: the terminal as it was before echo went off.
int interruptedFd = -1;
termios interruptedSaved{};

// Echo comes back first; then the default action is restored and the signal raised again, so the
// process ends or stops as that signal normally makes it.
extern "C" void restoreEchoAndDie(int sig) {
  if (interruptedFd >= 0) ::tcsetattr(interruptedFd, TCSAFLUSH, &interruptedSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct EchoOff {
  int fd;
  termios saved{};
  bool active = false;
  explicit EchoOff(int f) : fd(f) {
    if (::tcgetattr(fd, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The order matters: the globals are filled before the handlers that read them are installed,
    // and the handlers are in place before echo goes off.
    interruptedFd = fd;
    interruptedSaved = saved;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, restoreEchoAndDie);
    active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    // Terminal first, handlers second: a signal arriving between the two still finds the handler
    // that restores echo.
    if (active) ::tcsetattr(fd, TCSAFLUSH, &saved);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, SIG_DFL);
    interruptedFd = -1;
  }
};

// noun names the secret in the errors. The buffer never grows, so no copy of the secret is
// left behind in freed memory.
commons::Result<std::string> readLine(int fd, std::string_view name, std::string_view noun = "password") {
  std::string line;
  line.reserve(kMaxSecretBytes + 1);
  char c;
  for (bool any = false;; any = true) {
    // One byte at a time, so nothing past the line end is consumed: a PIN and a password can be
    // two lines of the same input, each read by its own call.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read", name, errno));
    if (n == 0 && !any) return Fail("no " + std::string(noun) + " given: the input ended");
    if (n == 0 || c == '\n') break;
    // 4096 bytes are accepted and a 4097th that is not the newline is refused, which keeps the
    // line within the 4097 bytes reserved.
    if (line.size() == kMaxSecretBytes) {
      explicit_bzero(line.data(), line.size());
      return Fail(std::string(noun) + " longer than 4096 bytes");
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

commons::Result<std::string> prompt(int tty, std::string_view text, std::string_view noun = "password") {
  if (auto w = commons::WriteAll(tty, "/dev/tty", text); !w) return std::unexpected(w.error());
  // Lives until the return, so echo comes back on success and on error alike. Enter is not echoed
  // meanwhile, hence the newline written afterwards.
  EchoOff quiet(tty);
  auto line = readLine(tty, "/dev/tty", noun);
  (void)commons::WriteAll(tty, "/dev/tty", "\n");
  return line;
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

commons::Status WriteNewFile(const std::string& path, std::string_view content, unsigned mode, bool force) {
  if (force) return commons::ReplaceFile(path, content, mode);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return Fail(path + " exists already; use --force to replace it");
    return std::unexpected(SysError("open", path, errno));
  }
  auto w = writeAndSync(fd.get(), path, content);
  if (w) w = commons::SyncDirectoryOf(path);
  if (!w) ::unlink(path.c_str());
  return w;
}

commons::Result<std::string> ReadSmallFile(const std::string& path) {
  auto file = commons::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  return commons::ReadAll(*file, 1 << 20);
}

commons::Result<std::string> AskPassword() {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty)
    return Fail("no terminal to ask for the password on: give it as one line on standard input with --password-stdin");
  auto first = prompt(tty.get(), "Password: ");
  if (!first) return first;
  auto second = prompt(tty.get(), "Password again: ");
  if (!second) return second;
  if (*first != *second) {
    explicit_bzero(first->data(), first->size());
    explicit_bzero(second->data(), second->size());
    return Fail("the two passwords differ");
  }
  explicit_bzero(second->data(), second->size());
  return first;
}

commons::Result<std::string> ReadPasswordLine() { return ReadSecretLine("password"); }

commons::Result<std::string> ReadSecretLine(std::string_view noun) {
  // Typed at a terminal, it must not show either.
  std::optional<EchoOff> quiet;
  // Piped input has no echo to turn off, so signal handling stays as it was.
  if (::isatty(STDIN_FILENO)) quiet.emplace(STDIN_FILENO);
  return readLine(STDIN_FILENO, "standard input", noun);
}

commons::Result<std::string> AskSecret(std::string_view text, std::string_view noun, std::string_view instead) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty)
    return Fail("no terminal to ask for the " + std::string(noun) + " on: give it as one line on standard input with " +
                std::string(instead));
  return prompt(tty.get(), text, noun);
}

}  // namespace korvelctl
