// SPDX-License-Identifier: Apache-2.0
// FILESYSTEMS as both programs read it, and the file systems a stick is then tried as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/stick/mount.hpp"

namespace {

using commons::StickFs;
using Types = std::vector<StickFs>;

TEST(FilesystemsTest, ValueNamesTheAllowedFileSystemsInOrder) {
  const struct {
    const char* value;
    Types types;
    std::vector<std::string> ignored;
  } rows[] = {
      {"vfat", {StickFs::Vfat}, {}},
      {"exfat", {StickFs::Exfat}, {}},
      {" exfat , vfat ", {StickFs::Exfat, StickFs::Vfat}, {}},
      {"vfat,exfat,vfat", {StickFs::Vfat, StickFs::Exfat}, {}},
      {"vfat,,ntfs, ext4", {StickFs::Vfat}, {"ntfs", "ext4"}},
      {"VFAT", {StickFs::Vfat}, {"VFAT"}},  // named as the kernel names it, or not at all
      {"", {StickFs::Vfat}, {}},
      {"fat32", {StickFs::Vfat}, {"fat32"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const commons::AllowedFilesystems allowed = commons::ParseFilesystems(row.value);
    EXPECT_EQ(allowed.types, row.types);
    EXPECT_EQ(allowed.ignored, row.ignored);
  }
}

TEST(FilesystemsTest, AStickIsTriedAsWhatUdevFoundOnlyWhenAllowed) {
  const Types both = {StickFs::Exfat, StickFs::Vfat};
  const Types vfat = {StickFs::Vfat};
  const struct {
    const char* probed;
    Types allowed;
    Types tried;
    const char* error;
  } rows[] = {
      {"vfat", vfat, vfat, nullptr},
      {"exfat", both, {StickFs::Exfat}, nullptr},
      {"", both, both, nullptr},      // udev found nothing: each in turn
      {"ext4", vfat, vfat, nullptr},  // no stick file system: today's mount error
      {"exfat", vfat, {}, "mount /dev/sdb1: exfat not allowed (FILESYSTEMS)"},
      {"vfat", {StickFs::Exfat}, {}, "mount /dev/sdb1: vfat not allowed (FILESYSTEMS)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.probed) + " of " + std::to_string(row.allowed.size()));
    auto tried = commons::TypesToTry("/dev/sdb1", row.probed, row.allowed);
    if (row.error) {
      ASSERT_FALSE(tried);
      EXPECT_EQ(tried.error().message, row.error);
    } else {
      ASSERT_TRUE(tried) << tried.error().message;
      EXPECT_EQ(*tried, row.tried);
    }
  }
}

}  // namespace
