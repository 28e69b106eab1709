// SPDX-License-Identifier: Apache-2.0
#pragma once
// A directory stream owned like a descriptor: closed exactly once, with the descriptor under it.
#include <dirent.h>
#include <errno.h>

#include <memory>

#include "commons/util/unique_fd.hpp"

namespace commons {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }  // as with close, nothing follows an error
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A stream over the directory fd holds open; the stream owns the descriptor from then on. None,
// with fdopendir's errno, when fd is not an open directory; fd is closed then.
inline UniqueDir AdoptDir(UniqueFd fd) {
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) {
    const int err = errno;
    fd.reset();
    errno = err;
    return dir;
  }
  (void)fd.release();
  return dir;
}

}  // namespace commons
