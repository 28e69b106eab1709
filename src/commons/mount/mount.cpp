// SPDX-License-Identifier: Apache-2.0
#include "commons/mount/mount.hpp"

#include <errno.h>
#include <sys/mount.h>

#include <string>

#include "commons/util/format.hpp"

namespace commons {

namespace {

// Mounts and unmounts a vfat file system, turning the requested access into mount flags and a
// failed call into an error that carries errno.
unsigned long flagsOf(StickAccess access) {
  const unsigned long always = MS_NOSUID | MS_NODEV;
  return access == StickAccess::ReadOnly ? always | MS_RDONLY | MS_NOEXEC : always;
}

}  // namespace

Status Mount(std::string_view source, std::string_view target, StickAccess access) {
  // The system call needs NUL-terminated strings, which a string_view does not promise.
  const std::string src(source), dst(target), options(kStickOptions);
  errno = 0;
  if (::mount(src.c_str(), dst.c_str(), "vfat", flagsOf(access), options.c_str()) != 0) {
    return Fail(Format("error during mount : %d", errno));
  }
  return {};
}

bool IsBusyMount(const Error& error) { return error.message == Format("error during mount : %d", EBUSY); }

Status UMount(std::string_view target) {
  const std::string dst(target);
  errno = 0;
  // MNT_DETACH works on a busy mount too; the file system lingers until its last user is gone.
  if (::umount2(dst.c_str(), MNT_DETACH) != 0) {
    return Fail(Format("error during unmount : %d", errno));
  }
  return {};
}

}  // namespace commons
