// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tests' kit, shared with the benchmarks (so no GoogleTest here: support/skip.hpp has
// what needs it): scratch directories, whole files, the environment, the working directory,
// standard output and forked children. Set-up that cannot go on throws std::runtime_error,
// which GoogleTest reports as a failure of the test and which ends a benchmark run.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/unique_fd.hpp"

namespace testsupport {

bool IsRoot();

// CI (CI=true) runs as root with ../shared beside the tree.
bool InCi();

// Whether the running kernel can mount a file system type now (as listed in /proc/filesystems).
bool KernelHasFileSystem(std::string_view type);

// A directory under $TMPDIR (or /tmp), searchable by everyone so that unprivileged children
// can reach it, removed with its content on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file; throws when it cannot be read.
std::string ReadFile(const std::string& path);
// The whole file, or none when it cannot be opened.
std::optional<std::string> ReadFileIfAny(const std::string& path);
// Everything until end of input (EINTR retried); what came before an error.
std::string ReadAllFrom(int fd);
// Throws when the file cannot be written; the mode is set whatever the umask.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// The lines of text, without their LF; a last line without one counts too.
std::vector<std::string> SplitLines(std::string_view text);

// Sets (or, with none, unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs with the working directory set to dir, then goes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Redirects this process's file descriptor 1 while alive; Finish() ends the capture.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Finish();
  std::vector<std::string> Lines() { return SplitLines(Finish()); }

 private:
  void restore();
  commons::UniqueFd capture_;
  commons::UniqueFd saved_;
};

struct ChildOptions {
  bool captureStdout = true;
  // When we are root, the child first becomes nobody (uid and gid 65534).
  bool dropPrivileges = false;
};

struct ChildResult {
  int waitStatus = -1;
  std::string out;  // its standard output, when captured
  // The exit code, or -1 when it did not exit normally.
  int ExitCode() const;
  std::vector<std::string> Lines() const { return SplitLines(out); }
};

// Runs body in a forked child, which exits with what body returns.
ChildResult RunInChild(const std::function<int()>& body, ChildOptions options = {});

// The wait status of pid once it ended (EINTR retried), -1 on error.
int WaitFor(pid_t pid);

}  // namespace testsupport
