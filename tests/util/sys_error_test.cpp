// SPDX-License-Identifier: Apache-2.0
#include "commons/util/sys_error.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>

namespace commons {
namespace {

TEST(SysError, DescriptionsAreLowerCaseAndLocaleFree) {
  // A host may switch to another locale; the texts must stay the same.
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(SysError("mkdir", "/tmp/usb5", EEXIST).message, "mkdir /tmp/usb5: file exists");
  EXPECT_EQ(SysError("open", "/x", ENOENT).message, "open /x: no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(SIGXCPU), "CPU time limit exceeded");
  EXPECT_EQ(SignalText(SIGIO), "I/O possible");
  EXPECT_EQ(ErrnoText(100000), "errno 100000");
  setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace commons
