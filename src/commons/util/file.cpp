// SPDX-License-Identifier: Apache-2.0
#include "commons/util/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

bool PathIsMissing(std::string_view path) {
  if (HoldsNul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) != 0 && errno == ENOENT;
}

Result<File> OpenRead(std::string_view path, int extraFlags) {
  if (HoldsNul(path)) return std::unexpected(SysError("open", path, EINVAL));
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  return File{UniqueFd(fd), std::move(p)};
}

Result<File> OpenRegularAt(int dirFd, std::string_view name, std::string path) {
  if (HoldsNul(name)) return std::unexpected(SysError("open", path, EINVAL));
  const std::string base(name);
  UniqueFd fd(::openat(dirFd, base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Format("open %s: not a regular file", path));
  return File{std::move(fd), std::move(path)};
}

Result<std::optional<File>> OpenReadIfAny(std::string_view path) {
  if (HoldsNul(path)) return std::unexpected(SysError("open", path, EINVAL));
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  return File{UniqueFd(fd), std::move(p)};
}

Result<std::string> ReadAll(const File& file, std::size_t maxBytes) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", file.name, errno));
    }
    if (n == 0) return out;
    // Comparing with the room left avoids a sum that could overflow. With maxBytes 10000, a first
    // read of 8192 leaves 1808, so a second read of 1809 bytes fails.
    if (static_cast<std::size_t>(n) > maxBytes - out.size())
      return Fail(Format("read %s: file is larger than %d bytes", file.name, maxBytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

Status writeStatus(int err, std::string_view name) {
  if (err == 0) return {};
  // This value is no errno, so it must be caught before SysError looks it up.
  if (err == kNothingWritten) return Fail(Format("write %s: short write", name));
  return std::unexpected(SysError("write", name, err));
}

}  // namespace

Status WriteAll(int fd, std::string_view name, std::string_view data) {
  return writeStatus(WriteEach(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); }),
                     name);
}

Status WriteAllAt(int fd, std::string_view name, std::string_view data, off_t at) {
  const int err = WriteEach(data, [fd, &at](std::string_view rest) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    // The offset has to follow partial writes: if 60 of 100 bytes are taken at 40, the rest goes
    // to 100.
    if (n > 0) at += n;
    return n;
  });
  return writeStatus(err, name);
}

std::string DirectoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

Status SyncDirectoryOf(std::string_view path) {
  const std::string dir = DirectoryOf(path);
  if (HoldsNul(dir)) return std::unexpected(SysError("fsync", dir, EINVAL));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(SysError("fsync", dir, errno));
  return {};
}

Status SyncWithDirectory(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return std::unexpected(SysError("fsync", path, errno));
  return SyncDirectoryOf(path);
}

Result<StagedFile> StagedFile::Write(const std::string& path, std::string_view content, unsigned mode) {
  std::string temp = path + ".tmpXXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("create", temp, errno));
  StagedFile staged(path, temp);
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(SysError("chmod", temp, errno));
  if (auto w = WriteAll(fd.get(), temp, content); !w) return std::unexpected(w.error());
  if (::fsync(fd.get()) != 0) return std::unexpected(SysError("fsync", temp, errno));
  return staged;
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status StagedFile::Commit() {
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return std::unexpected(SysError("rename", path_, errno));
  temp_.clear();
  return SyncDirectoryOf(path_);  // a stick may be pulled right away
}

Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode) {
  auto staged = StagedFile::Write(path, content, mode);
  if (!staged) return std::unexpected(staged.error());
  return staged->Commit();
}

}  // namespace commons
