// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every test binary needs of the file system: a temporary directory and whole files.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

bool IsRoot();

// CI (CI=true) runs as root with ../shared beside the tree, so there a case must not skip for
// want of either.
bool InCi();

// The exit status of a test binary whose cases all passed or skipped, some skipped: ctest
// reports it as skipped (SKIP_RETURN_CODE), not as passed.
inline constexpr int kSkippedExitCode = 77;

// RUN_ALL_TESTS, with kSkippedExitCode when nothing failed and a case skipped.
int RunAllTestsReportingSkips();

// A directory under $TMPDIR (or /tmp), searchable by everyone so that unprivileged children
// can reach it, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Throws when the file cannot be written; the mode is set whatever the umask.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace testsupport

// Skips the case for want of root or of ../shared, except in CI, which has both: there it fails.
#define SKIP_OR_FAIL_IN_CI(why)                          \
  do {                                                   \
    if (::testsupport::InCi()) {                         \
      FAIL() << "must run in CI (CI=true): " << (why);   \
    }                                                    \
    GTEST_SKIP() << (why);                               \
  } while (0)
