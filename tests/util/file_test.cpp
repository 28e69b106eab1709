// SPDX-License-Identifier: Apache-2.0
#include "commons/util/file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace commons {
namespace {

// The system calls would read "/etc/hostname" and ignore the rest: the whole path is meant.
TEST(OpenRead, APathHoldingANulByteIsRefusedNotShortened) {
  const std::string path("/etc/hostname\0.missing", 22);
  auto file = OpenRead(path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "open " + path + ": invalid argument");
}

TEST(ReadAll, ContentOverTheBoundIsAnError) {
  auto file = OpenRead("/proc/self/cmdline");
  ASSERT_TRUE(file.has_value());
  auto bytes = ReadAll(*file, 1);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message, "read /proc/self/cmdline: file is larger than 1 bytes");
}

}  // namespace
}  // namespace commons
