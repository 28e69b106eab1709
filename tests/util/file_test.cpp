// SPDX-License-Identifier: Apache-2.0
#include "commons/util/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "commons/util/unique_dir.hpp"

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

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The descriptor is closed once, by whoever owns it at the end: the stream after a take-over, or
// the adoption itself when the descriptor is no directory.
TEST(AdoptDir, TheStreamOwnsTheDescriptorAndARefusedOneIsClosed) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const int dirFd = dir.get();
  UniqueDir stream = AdoptDir(std::move(dir));
  ASSERT_TRUE(stream);
  EXPECT_EQ(::dirfd(stream.get()), dirFd);
  stream.reset();
  EXPECT_FALSE(isOpen(dirFd));

  UniqueFd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const int fileFd = file.get();
  errno = 0;
  EXPECT_FALSE(AdoptDir(std::move(file)));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(isOpen(fileFd));
}

}  // namespace
}  // namespace commons
