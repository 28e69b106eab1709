// SPDX-License-Identifier: Apache-2.0
#include "commons/onetimetoken/token_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

namespace {

// The file, made when missing. A file just made has its name synced into its directory:
// the ids recorded in it are synced before they count, and a power cut must not take the
// name that holds them.
Result<UniqueFd> openOrCreate(const std::string& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT) return std::unexpected(SysError("open", path, errno));
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Made by another process meanwhile, which syncs its name: open that one.
    if (!fd && errno == EEXIST && attempt < 3) continue;
    if (!fd) return std::unexpected(SysError("open", path, errno));
    if (auto synced = SyncDirectoryOf(path); !synced) return std::unexpected(synced.error());
    return fd;
  }
}

}  // namespace

Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode) {
  if (HoldsNul(path)) return std::unexpected(SysError("open", path, EINVAL));
  auto opened = openOrCreate(path, mode);
  if (!opened) return opened;
  UniqueFd fd = std::move(*opened);
  if (fd.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return std::unexpected(SysError("open", path, errno));
    fd = std::move(moved);
  }
  return fd;
}

}  // namespace commons
