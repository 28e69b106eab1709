// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

// How a stick is mounted. Either way every file on it belongs to root alone (uid=0, gid=0,
// umask=077) and nothing on it can be a set-user-ID program or a device node that works; the
// module only reads, so its mount is also read-only and runs nothing.
enum class StickAccess { ReadWrite, ReadOnly };

// The FAT options of every stick mount.
inline constexpr std::string_view kStickOptions = "uid=0,gid=0,umask=077";

// mount(2) of a FAT partition on target with the flags and options of access.
// Error: "error during mount : %d" (errno).
Status Mount(std::string_view source, std::string_view target, StickAccess access);

// Whether a mount failed because the stick's superblock is held with other flags (EBUSY):
// another mount of it (a login's pass reading it) is still open and will go.
bool IsBusyMount(const Error& error);

// umount2(2) with MNT_DETACH. Error: "error during unmount : %d" (errno).
Status UMount(std::string_view target);

}  // namespace commons
