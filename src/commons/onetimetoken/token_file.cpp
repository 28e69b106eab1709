// SPDX-License-Identifier: Apache-2.0
#include "commons/onetimetoken/token_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

namespace {

// Made by another process between the two opens, or removed again: a few tries, not a loop.
constexpr int kCreateAttempts = 8;

// A file just made is root's when we run as root, and has its name synced into its directory:
// the ids recorded in it are synced before they count, and a power cut must not take the name
// that holds them.
Result<UniqueFd> adoptMade(UniqueFd fd, const std::string& path) {
  if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(SysError("chown", path, error));
  }
  if (auto synced = SyncDirectoryOf(path); !synced) return std::unexpected(synced.error());
  return fd;
}

}  // namespace

Result<UniqueFd> OpenCreatingAsRoot(const std::string& path, int flags, mode_t mode) {
  if (HoldsNul(path)) return std::unexpected(SysError("open", path, EINVAL));
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    UniqueFd found(::open(path.c_str(), flags | O_CLOEXEC));
    if (found) return found;
    if (errno != ENOENT) return std::unexpected(SysError("open", path, errno));
    // Only a file this call made is given to root: one that exists keeps what it has.
    UniqueFd made(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (made) return adoptMade(std::move(made), path);
    if (errno != EEXIST) return std::unexpected(SysError("open", path, errno));
  }
  return std::unexpected(SysError("open", path, EEXIST));
}

Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode) {
  auto fd = OpenCreatingAsRoot(path, O_RDWR, mode);
  if (!fd) return fd;
  if (fd->get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(fd->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return std::unexpected(SysError("open", path, errno));
    return moved;
  }
  return fd;
}

Result<std::vector<std::string>> ReadTokenFileIfAny(const std::string& path) {
  auto file = OpenReadIfAny(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::vector<std::string>{};
  auto store = TokenStore::NewTokenStore((*file)->fd.get());
  if (!store) return std::unexpected(store.error());
  return store->Tokens();
}

Result<bool> TokenFileOnUse::Spend(std::string_view id) {
  if (!store_) {
    auto file = OpenTokenFile(path_, mode_);
    if (!file) return std::unexpected(file.error());
    auto store = TokenStore::NewTokenStore(file->get());
    if (!store) return std::unexpected(store.error());
    file_ = std::move(*file);
    store_.emplace(std::move(*store));
  }
  return store_->Spend(id);
}

}  // namespace commons
