// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/key_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {
namespace {

// Opens key files only when neither the file nor a directory leading to it could be changed by
// another ordinary user. The directories are judged first, then the file is opened and judged
// through its descriptor. A refusal is an ordinary error known by its wording, so the two
// constants here both build the message and recognize it later.
constexpr std::string_view kRefusalStart = "Public key ";
constexpr std::string_view kRefusalMiddle = " refused : ";

// The effective user counts as well as root, so a program run by an ordinary user can use key
// files of her own.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::optional<std::string> untrustedDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // the open that follows names the fault
  if (!trustedOwner(st.st_uid)) return Format("directory %s not owned by root", dir);
  // In a root-owned sticky directory such as /tmp, users cannot rename or remove each other's
  // entries, so being writable by others is tolerated there.
  const bool sticky = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
    return Format("directory %s writable by group or others", dir);
  return std::nullopt;
}

// Each directory of an absolute path above its last name, from the root down.
std::optional<std::string> untrustedAbove(std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    // For "/etc/korvel/public.pem" this gives "/", "/etc" and "/etc/korvel". The root keeps its
    // slash, as an empty name could not be looked up.
    const std::string dir(path.substr(0, slash == 0 ? 1 : slash));
    if (slash + 1 == path.size()) break;  // a trailing slash names no further directory
    if (auto why = untrustedDirectory(dir)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> resolved(std::string_view path) {
  const std::string p(path);
  // With a null buffer realpath allocates the result with malloc, so it must go back through free.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;  // the open that follows names the fault
  return std::string(real.get());
}

std::unexpected<Error> refused(std::string_view path, std::string_view why) {
  return Fail(Format("%s%s%s%s", kRefusalStart, path, kRefusalMiddle, why));
}

}  // namespace

std::optional<std::string> UntrustedOwnership(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) return "not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

std::optional<std::string> UntrustedDirectoryAbove(std::string_view path) {
  if (HoldsNul(path)) return std::nullopt;  // the open names the fault
  if (path.starts_with('/')) {
    if (auto why = untrustedAbove(path)) return why;
  }
  const std::optional<std::string> real = resolved(path);
  // A symbolic link can lead through directories that the written path does not show, so the
  // resolved path is walked too when it differs. A relative path is judged by this walk alone.
  if (real && *real != path) return untrustedAbove(*real);
  return std::nullopt;
}

Result<File> OpenKeyFile(const std::string& path) {
  if (auto why = UntrustedDirectoryAbove(path)) return refused(path, *why);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  auto file = OpenRead(path, O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  struct stat st {};
  // Asks the open descriptor, not the path, so the owner and mode belong to the very file that
  // will be read.
  if (::fstat(file->fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (auto why = UntrustedOwnership(st)) return refused(path, *why);
  return file;
}

bool IsKeyFileRefusal(const Error& error) {
  return error.message.starts_with(kRefusalStart) && error.message.find(kRefusalMiddle) != std::string::npos;
}

}  // namespace commons
