// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace testsupport {

bool IsRoot() { return ::geteuid() == 0; }

bool InCi() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

int RunAllTestsReportingSkips() {
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  if (skipped == 0) return 0;
  std::printf("%d case(s) skipped: exit status %d, which ctest reports as skipped\n", skipped, kSkippedExitCode);
  return kSkippedExitCode;
}

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvel-test.XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(commons::SysError("mkdtemp", pattern, errno).message);
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw std::runtime_error(commons::SysError("open", path, errno).message);
  if (!commons::WriteAll(fd.get(), path, content)) throw std::runtime_error("write " + path);
  ::fchmod(fd.get(), mode);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace testsupport
