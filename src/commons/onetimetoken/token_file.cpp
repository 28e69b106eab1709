// SPDX-License-Identifier: Apache-2.0
#include "commons/onetimetoken/token_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

// Opens or creates the file, then moves its descriptor above the standard three if it landed among
// them.
Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode) {
  // c_str() would end at an embedded NUL and name another path.
  if (HoldsNul(path)) return std::unexpected(SysError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(SysError("open", path, errno));
  // open returns the lowest free number, so a closed standard stream gives 0 to 2.
  if (fd.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return std::unexpected(SysError("open", path, errno));
    fd = std::move(moved);
  }
  return fd;
}

}  // namespace commons
