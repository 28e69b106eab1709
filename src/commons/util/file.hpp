// SPDX-License-Identifier: Apache-2.0
#pragma once
// A readable, closable byte stream: an open file together with the name its errors carry.
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

struct File {
  UniqueFd fd;
  std::string name;
};

// A path that the system calls would silently cut short at a NUL byte.
inline bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whether nothing exists at path (stat says ENOENT, links followed). A path holding a NUL byte
// is not missing: the open that follows names the fault.
bool PathIsMissing(std::string_view path);

// Opens read-only and close-on-exec, with extraFlags added. Error: "open PATH: description" (a
// path holding a NUL byte is an invalid argument, never a shorter path).
Result<File> OpenRead(std::string_view path, int extraFlags = 0);

// The same, with none when nothing exists at path.
Result<std::optional<File>> OpenReadIfAny(std::string_view path);

// Opens name, relative to the directory dirFd (AT_FDCWD: the working directory), for reading
// a file a stick or a user put there: never through a symbolic link at its end (we must not
// read a file of the host in its place), never waiting (a FIFO has no writer), and only a
// regular file. path names it in errors and is the File's name. Errors: "open PATH: ...",
// "fstat PATH: ...", "open PATH: not a regular file".
Result<File> OpenRegularAt(int dirFd, std::string_view name, std::string path);

// The same for a path of the caller's.
inline Result<File> OpenRegular(std::string_view path) { return OpenRegularAt(AT_FDCWD, path, std::string(path)); }

// Reads from the current position to the end. Error: "read NAME: description", or, when the
// content is larger than maxBytes, "read NAME: file is larger than N bytes".
Result<std::string> ReadAll(const File& file, std::size_t maxBytes = static_cast<std::size_t>(-1));

// The one write loop: writeSome(rest) writes from the front of rest as write(2) does (a
// count, or -1 with errno set), and is called again for what is left and after EINTR.
// Returns 0 once all is written, the errno of a failure, or kNothingWritten.
inline constexpr int kNothingWritten = -1;
template <class WriteSome>
int WriteEach(std::string_view data, WriteSome&& writeSome) {
  while (!data.empty()) {
    const ssize_t n = writeSome(data);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kNothingWritten;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes all of data, retrying short writes and EINTR. Error: "write NAME: description", or
// "write NAME: short write" when a write took nothing.
Status WriteAll(int fd, std::string_view name, std::string_view data);

// The same with pwrite from offset at, leaving the file position alone.
Status WriteAllAt(int fd, std::string_view name, std::string_view data, off_t at);

// The directory a path's last name lies in: "." for a bare name, "/" for one at the top.
std::string DirectoryOf(std::string_view path);

// Flushes the directory holding path to the device, so that a name just made or replaced
// there survives a power cut or a pulled stick. Error: "fsync DIR: description".
Status SyncDirectoryOf(std::string_view path);

// Flushes the open file named path, then its directory: written, synced, findable.
// Error: "fsync PATH: description", or the directory's.
Status SyncWithDirectory(int fd, std::string_view path);

// A file written and synced under a temporary name beside its path, put in place by Commit;
// removed if never committed. Lets several files be replaced only once all of them are ready.
class StagedFile {
 public:
  static Result<StagedFile> Write(const std::string& path, std::string_view content, unsigned mode);
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  Status Commit();

 private:
  StagedFile(std::string path, std::string temp) : path_(std::move(path)), temp_(std::move(temp)) {}
  std::string path_, temp_;
};

// Replaces path with content atomically and durably: a crash at any point leaves either the
// old file or the new one, whole, at path.
Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode);

}  // namespace commons
