// SPDX-License-Identifier: Apache-2.0
#pragma once
// A token file in a fresh directory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "commons/util/unique_fd.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class TokenFileTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& bytes) const { WriteFile(path_, bytes); }
  // What is in the file; "" for none.
  std::string readFile() const { return ReadFileIfAny(path_).value_or(""); }

  // As the module opens it: one open file description per login.
  commons::UniqueFd open(int flags = O_RDWR | O_CREAT | O_CLOEXEC) const {
    return commons::UniqueFd(::open(path_.c_str(), flags, 0644));
  }

  TempDir dir_{"tokens-test"};
  std::string path_ = dir_ / "tokens";
};

}  // namespace testsupport
