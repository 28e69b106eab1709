// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/util/error.hpp"

namespace commons {

// How a stick is mounted. Either way every file on it belongs to root alone (uid=0, gid=0,
// umask=077) and nothing on it can be a set-user-ID program or a device node that works; the
// module only reads, so its mount is also read-only and runs nothing.
enum class StickAccess { ReadWrite, ReadOnly };

// The options of every stick mount. Neither file system keeps owners or modes of its own, and
// both drivers take the same three options, so the mount alone decides who reads the stick.
inline constexpr std::string_view kStickOptions = "uid=0,gid=0,umask=077";

// The file systems a stick may hold, by the names that FILESYSTEMS, udev's ID_FS_TYPE and the
// kernel give them.
enum class StickFs { Vfat, Exfat };

std::string_view FsName(StickFs fs);

// FILESYSTEMS: names separated by commas (blanks around them allowed), in the order a stick of
// unknown type is tried. ignored lists every other name given; a value that names neither
// file system allows the default, vfat.
struct AllowedFilesystems {
  std::vector<StickFs> types;
  std::vector<std::string> ignored;
};
AllowedFilesystems ParseFilesystems(std::string_view value);

// FILESYSTEMS of config, or its default.
AllowedFilesystems ConfiguredFilesystems(const Config& config);

// The types to try on source, which udev found to hold probed (ID_FS_TYPE; empty when unknown):
// that one when it is allowed, every allowed one in turn when it is neither file system.
// Error: "mount SOURCE: exfat not allowed (FILESYSTEMS)" for a stick file system not allowed.
Result<std::vector<StickFs>> TypesToTry(std::string_view source, std::string_view probed,
                                        std::span<const StickFs> allowed);

// mount(2) of a stick partition of file system fs on target with the flags and options of
// access. Error: "error during mount : %d" (errno).
Status Mount(std::string_view source, std::string_view target, StickAccess access, StickFs fs = StickFs::Vfat);

// Whether a mount failed because the partition holds no such file system (EINVAL), so that
// the next allowed one may be tried.
bool IsNotThisFileSystem(const Error& error);

// Whether a mount failed because the stick's superblock is held with other flags (EBUSY):
// another mount of it (a login's pass reading it) is still open and will go.
bool IsBusyMount(const Error& error);

// umount2(2) with MNT_DETACH. Error: "error during unmount : %d" (errno).
Status UMount(std::string_view target);

// umount2(2) without flags, which leaves the mount in place while anything holds it: false then
// (EBUSY), true once unmounted. Error: "error during unmount : %d" (errno).
Result<bool> UMountIfIdle(std::string_view target);

}  // namespace commons
