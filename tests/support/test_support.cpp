// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"

namespace testsupport {

namespace {

// Gives tests scoped changes to process state, whole-file helpers and a way to run code in a
// forked child. The scoped types save the old state when built and put it back when destroyed, so
// nested ones on the same variable, directory or descriptor must end in reverse order. RunInChild
// ties several helpers together: it forks, can drop root and capture output through a pipe, drains
// that pipe with ReadAllFrom and then collects the status with WaitFor.
constexpr uid_t kNobody = 65534;

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

bool InCi() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

bool KernelHasFileSystem(std::string_view type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // A line holds "nodev", a tab and "tmpfs", or just a tab and "ext4": the name is what follows
    // the last tab.
    auto tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) return true;
  }
  return false;
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(commons::SysError("mkdtemp", pattern, errno).message);
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> ReadFileIfAny(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string ReadFile(const std::string& path) {
  auto content = ReadFileIfAny(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  return std::move(*content);
}

std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw std::runtime_error(commons::SysError("open", path, errno).message);
  if (!commons::WriteAll(fd.get(), path, content)) throw std::runtime_error("write " + path);
  ::fchmod(fd.get(), mode);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\n\nb" gives "a", "" and "b"; a final LF adds no empty line, and empty text gives no lines.
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change below, since setenv and unsetenv may invalidate the pointer that
  // getenv returned.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

StdoutCapture::StdoutCapture()
    : capture_(::memfd_create("stdout", MFD_CLOEXEC)), saved_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)) {
  if (!capture_ || !saved_) throw std::runtime_error("cannot capture stdout");
  std::fflush(stdout);
  ::dup2(capture_.get(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { restore(); }

void StdoutCapture::restore() {
  // saved_ is empty after the first restore, so the destructor does nothing after Finish.
  if (!saved_) return;
  std::fflush(stdout);
  ::dup2(saved_.get(), STDOUT_FILENO);
  saved_.reset();
}

std::string StdoutCapture::Finish() {
  // Flushes pending output into the capture before ending it. Descriptor 1 shared capture_'s file
  // offset, which stands at the end until the rewind.
  restore();
  ::lseek(capture_.get(), 0, SEEK_SET);
  return ReadAllFrom(capture_.get());
}

int ChildResult::ExitCode() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

ChildResult RunInChild(const std::function<int()>& body, ChildOptions options) {
  int fds[2] = {-1, -1};
  if (options.captureStdout && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  commons::UniqueFd read(fds[0]), write(fds[1]);
  // Otherwise the child inherits unflushed text and prints it a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (write) ::dup2(write.get(), STDOUT_FILENO);
    if (options.dropPrivileges && IsRoot()) {
      // Groups go first: once setuid has given up root, the process may no longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    }
    int rc = body();
    // _exit does no stdio clean-up, so buffered output must be flushed here.
    std::fflush(stdout);
    ::_exit(rc);
  }
  // While the parent holds a write end, the read below never sees end of input.
  write.reset();
  ChildResult result;
  // Read before waiting: a child that fills the pipe blocks until someone empties it.
  if (read) result.out = ReadAllFrom(read.get());
  result.waitStatus = WaitFor(pid);
  return result;
}

}  // namespace testsupport
