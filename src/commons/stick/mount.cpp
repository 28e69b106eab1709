// SPDX-License-Identifier: Apache-2.0
#include "commons/stick/mount.hpp"

#include <errno.h>
#include <sys/mount.h>

#include <algorithm>
#include <optional>
#include <string>

#include "commons/config/settings.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

unsigned long flagsOf(StickAccess access) {
  const unsigned long always = MS_NOSUID | MS_NODEV;
  return access == StickAccess::ReadOnly ? always | MS_RDONLY | MS_NOEXEC : always;
}

std::optional<StickFs> fsNamed(std::string_view name) {
  for (StickFs fs : {StickFs::Vfat, StickFs::Exfat})
    if (name == FsName(fs)) return fs;
  return std::nullopt;
}

}  // namespace

std::string_view FsName(StickFs fs) { return fs == StickFs::Exfat ? "exfat" : "vfat"; }

AllowedFilesystems ParseFilesystems(std::string_view value) {
  AllowedFilesystems allowed;
  for (std::string_view name : ListItems(value)) {
    const auto fs = fsNamed(name);
    if (!fs) {
      allowed.ignored.emplace_back(name);
    } else if (std::find(allowed.types.begin(), allowed.types.end(), *fs) == allowed.types.end()) {
      allowed.types.push_back(*fs);
    }
  }
  if (allowed.types.empty()) allowed.types.push_back(StickFs::Vfat);
  return allowed;
}

AllowedFilesystems ConfiguredFilesystems(const Config& config) {
  return ParseFilesystems(ValueOr(config, kFilesystems));
}

Result<std::vector<StickFs>> TypesToTry(std::string_view source, std::string_view probed,
                                        std::span<const StickFs> allowed) {
  const auto fs = fsNamed(probed);
  if (!fs) return std::vector<StickFs>(allowed.begin(), allowed.end());
  if (std::find(allowed.begin(), allowed.end(), *fs) != allowed.end()) return std::vector<StickFs>{*fs};
  return Fail(Format("mount %s: %s not allowed (FILESYSTEMS)", source, probed));
}

bool IsNotThisFileSystem(const Error& error) { return error.message == Format("error during mount : %d", EINVAL); }

Status Mount(std::string_view source, std::string_view target, StickAccess access, StickFs fs) {
  const std::string src(source), dst(target), options(kStickOptions), type(FsName(fs));
  errno = 0;
  if (::mount(src.c_str(), dst.c_str(), type.c_str(), flagsOf(access), options.c_str()) != 0) {
    return Fail(Format("error during mount : %d", errno));
  }
  return {};
}

bool IsBusyMount(const Error& error) { return error.message == Format("error during mount : %d", EBUSY); }

Status UMount(std::string_view target) {
  const std::string dst(target);
  errno = 0;
  if (::umount2(dst.c_str(), MNT_DETACH) != 0) {
    return Fail(Format("error during unmount : %d", errno));
  }
  return {};
}

Result<bool> UMountIfIdle(std::string_view target) {
  const std::string dst(target);
  errno = 0;
  if (::umount2(dst.c_str(), 0) == 0) return true;
  if (errno == EBUSY) return false;
  return Fail(Format("error during unmount : %d", errno));
}

}  // namespace commons
