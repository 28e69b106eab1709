// SPDX-License-Identifier: Apache-2.0
#pragma once
// A token file in a fresh directory, and forked children that work on it as separate logins.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commons/util/unique_fd.hpp"

namespace commons::testing {

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tokens-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "tokens").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void writeFile(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }

  std::string readFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // As the module opens it: one open file description per login.
  UniqueFd open(int flags = O_RDWR | O_CREAT | O_CLOEXEC) const {
    return UniqueFd(::open(path_.c_str(), flags, 0644));
  }

  std::filesystem::path dir_;
  std::string path_;
};

// The file's lines as the system reads them from a file of LF-ended lines.
inline std::vector<std::string> LinesOf(const std::string& lfText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = lfText.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(lfText.substr(start, lf - start));
  return lines;
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs body in a forked child and returns its wait status; the child's exit code is body's.
inline int RunInChild(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = body();
    fflush(stdout);
    _exit(code);
  }
  return WaitFor(pid);
}

}  // namespace commons::testing
