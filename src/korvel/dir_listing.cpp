// SPDX-License-Identifier: Apache-2.0
#include "korvel/dir_listing.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace korvel {

namespace {

// Reads a whole directory into memory, types each entry and returns the list sorted by name, or
// the first error instead of a partial list. The stream owns the descriptor it was built on, so
// closing the stream closes both. Type lookups go through that descriptor, not the path, so they
// stay in the opened directory even if the path comes to name another.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

commons::Result<DirPtr> openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(commons::SysError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // close() may change errno, so the cause is saved first; after a failed fdopendir the
    // descriptor is still ours to close.
    int err = errno;
    ::close(fd);
    return std::unexpected(commons::SysError("fdopendir", path, err));
  }
  return DirPtr(dir);
}

bool isDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// Some file systems leave the type out of the listing; ask for it without following a link.
commons::Result<bool> isDirectory(DIR* dir, const std::string& path, const dirent& entry) {
  // A symbolic link gives false here and below, even when it points to a directory.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(commons::SysError("lstat", path + "/" + entry.d_name, errno));
  }
  return S_ISDIR(st.st_mode);
}

}  // namespace

commons::Result<std::vector<DirEntry>> ListDirectory(std::string_view path, std::size_t maxEntries) {
  const std::string dirPath(path);
  auto dir = openDirectory(dirPath);
  if (!dir) return std::unexpected(dir.error());

  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir->get());
    if (!entry) {
      if (errno != 0) return std::unexpected(commons::SysError("readdir", dirPath, errno));
      break;
    }
    if (isDotOrDotDot(entry->d_name)) continue;
    // Tested before adding: with a limit of 2, two names pass and a third fails the call.
    if (entries.size() == maxEntries) {
      return commons::Fail(commons::Format("readdir %s: more than %d entries", dirPath, maxEntries));
    }
    auto directory = isDirectory(dir->get(), dirPath, *entry);
    if (!directory) return std::unexpected(directory.error());
    entries.push_back(DirEntry{entry->d_name, *directory});
  }
  // std::string compares as unsigned bytes, which is the order the walk promises.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace korvel
