// SPDX-License-Identifier: Apache-2.0
#include "commons/onetimetoken/token_store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <thread>

#include "commons/onetimetoken/token_file.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

namespace {

constexpr std::chrono::milliseconds kLongestLockPause{20};
constexpr int kReopenAttempts = 8;

// The path behind a descriptor, so that file errors read as they do everywhere else.
std::string descriptorName(int fd) {
  std::string link = Format("/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return link;
  return std::string(target, static_cast<std::size_t>(n));
}

// The lock lives in a file of its own beside the token file, open to its owner only: the token
// file is world-readable, and flock needs nothing more than read access, so a lock on it would
// let any local user hold every stick login up.
std::string lockPathOf(std::string_view tokenFile) { return std::string(tokenFile) + ".lock"; }

// Whether fd is still the file that path names: an editor or a configuration tool may have put
// another file in its place (or removed it) since it was opened.
bool stillAtPath(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Holds a lock until the end of the scope.
class FileLock {
 public:
  // Polls rather than blocks, so that a lock held forever by a stuck login ends in an error. A
  // lock taken on a file that is no longer the lock file excludes no one: it is let go and
  // taken again on the file now there.
  static Result<FileLock> Wait(std::string_view tokenFile, int operation) {
    const std::string path = lockPathOf(tokenFile);
    const auto deadline = std::chrono::steady_clock::now() + kTokenStoreLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      auto opened = OpenCreatingAsRoot(path, O_RDWR | O_NOFOLLOW, 0600);
      if (!opened) return std::unexpected(opened.error());
      UniqueFd fd = std::move(*opened);
      for (;;) {
        if (::flock(fd.get(), operation | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(SysError("flock", path, errno));
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(SysError("flock", path, EWOULDBLOCK));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestLockPause);
      }
      if (stillAtPath(fd.get(), path)) return FileLock(std::move(fd));
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(SysError("flock", path, EWOULDBLOCK));
    }
  }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// A descriptor above the standard ones: a host that runs with standard output closed would
// otherwise have its output lines written over the recorded tokens.
Result<UniqueFd> openAboveStandard(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", path, errno));
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return std::unexpected(SysError("open", path, errno));
  return moved;
}

// A run of bytes without a line end longer than a line may be: the reading stops there, so
// that a file without line ends (a device, a damaged file) is never read whole into memory.
bool lineTooLong(std::string_view newBytes, std::size_t& sinceLineEnd) {
  const std::size_t lf = newBytes.rfind('\n');
  sinceLineEnd = lf == std::string_view::npos ? sinceLineEnd + newBytes.size() : newBytes.size() - lf - 1;
  return sinceLineEnd > kMaxTokenLineBytes;
}

Result<std::string> readWholeFile(int fd, std::string_view name) {
  // One buffer of the file's size: growing it piece by piece makes a fresh login process
  // fault its memory in again and again once the file is large.
  struct stat st {};
  std::string bytes(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 16384, '\0');
  std::size_t used = 0, sinceLineEnd = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", name, errno));
    }
    if (n == 0) break;
    if (lineTooLong(std::string_view(bytes).substr(used, static_cast<std::size_t>(n)), sinceLineEnd))
      return Fail("token store line too long");
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Result<std::vector<std::string>> splitTokenLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    if (line.size() > kMaxTokenLineBytes) return Fail("token store line too long");
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

struct TokenFile {
  std::string bytes;
  std::vector<std::string> lines;
};

Result<TokenFile> readTokenFile(int fd, std::string_view name) {
  auto bytes = readWholeFile(fd, name);
  if (!bytes) return std::unexpected(bytes.error());
  auto lines = splitTokenLines(*bytes);
  if (!lines) return std::unexpected(lines.error());
  return TokenFile{std::move(*bytes), std::move(*lines)};
}

std::string fileContent(std::span<const std::string> lines, std::span<const std::string> added) {
  std::string content;
  for (const auto& line : lines) content.append(line).push_back('\n');
  for (const auto& token : added) content.append(token).push_back('\n');
  return content;
}

Status syncFile(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return std::unexpected(SysError("sync", name, errno));
  return {};
}

// Extends the file past its old end, and syncs it.
Status appendAt(int fd, std::string_view name, std::string_view tail, off_t oldEnd) {
  Status done = WriteAllAt(fd, name, tail, oldEnd);
  if (done) done = syncFile(fd, name);
  if (!done) {
    // Cutting back to the old end drops only what this call wrote; should the cut fail too, a
    // partial line is a used token that no stick holds. The write's error is the one to report.
    [[maybe_unused]] int cut = ::ftruncate(fd, oldEnd);
  }
  return done;
}

// A file whose bytes don't begin the new content (CR LF lines) must be rewritten from its
// start, which is never done over the only copy of a line: the whole new content first goes
// after the old bytes and is synced, then over the start, and only then is the file cut.
// Wherever this stops, each old line is intact in the old bytes or in the copy; the worst left
// behind is duplicate lines and one spliced line, which only count as used tokens.
Status rewriteInPlace(int fd, std::string_view name, std::string_view onDisk, std::string_view content) {
  const auto oldEnd = static_cast<off_t>(onDisk.size());
  std::string copy(onDisk.ends_with('\n') ? "" : "\n");
  copy.append(content);
  if (auto s = appendAt(fd, name, copy, oldEnd); !s) return s;
  if (auto s = WriteAllAt(fd, name, content, 0); !s) return s;
  if (auto s = syncFile(fd, name); !s) return s;
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
    return std::unexpected(SysError("truncate", name, errno));
  return syncFile(fd, name);
}

Status saveTokenFile(int fd, std::string_view name, std::string_view onDisk, std::string_view content) {
  if (content.starts_with(onDisk))
    return appendAt(fd, name, content.substr(onDisk.size()), static_cast<off_t>(onDisk.size()));
  return rewriteInPlace(fd, name, onDisk, content);
}

std::unexpected<Error> saveError(const Error& e) { return Fail(Format("error when saving token store : %v", e)); }

}  // namespace

Result<TokenStore> TokenStore::NewTokenStore(int store) {
  TokenStore tokens(store, descriptorName(store));
  int flags = ::fcntl(store, F_GETFL);
  if (flags < 0) return std::unexpected(SysError("fcntl", tokens.name_, errno));
  // Every write would land at the end, and a rewrite's cut would then drop lines.
  if (flags & O_APPEND) return Fail(Format("token store %s is open in append mode", tokens.name_));

  // No lock here: any user can start a login, and a lock taken before a stick has shown a
  // valid authorization would let anyone stop one midway and hold every other login up. What
  // is read here is only a first look; IsValid reads again under the lock.
  auto file = readTokenFile(store, tokens.name_);
  if (!file) return std::unexpected(file.error());
  tokens.adoptFileLines(std::move(file->lines));
  return tokens;
}

Result<bool> TokenStore::IsValid(std::string_view token) {
  auto recorded = RecordAll({std::string(token)});
  if (!recorded) return std::unexpected(recorded.error());
  return *recorded == 1;
}

// Under the lock: the file's bytes as they are now, its lines adopted.
Result<std::string> TokenStore::readUnderLock() {
  if (auto current = followReplacedFile(); !current) return saveError(current.error());
  // Another login may have recorded tokens since this store last looked.
  auto file = readTokenFile(store_, name_);
  if (!file) return saveError(file.error());
  adoptFileLines(std::move(file->lines));
  return std::move(file->bytes);
}

Result<std::size_t> TokenStore::RecordAll(const std::vector<std::string>& tokens) {
  if (!std::ranges::all_of(tokens, FitsOnOneLine)) return Fail("token cannot be stored");
  auto lock = FileLock::Wait(name_, LOCK_EX);
  if (!lock) return saveError(lock.error());
  auto onDisk = readUnderLock();
  if (!onDisk) return std::unexpected(onDisk.error());
  std::vector<std::string> fresh;
  for (const std::string& token : tokens)
    if (std::ranges::find(Tokens_, token) == Tokens_.end() && std::ranges::find(fresh, token) == fresh.end())
      fresh.push_back(token);
  if (fresh.empty()) return 0;
  // The new content is the file's lines and the fresh tokens: the unsaved ones were never on disk.
  std::string content = fileContent(std::span(Tokens_).first(Tokens_.size() - unsaved_.size()), fresh);
  Tokens_.insert(Tokens_.end(), fresh.begin(), fresh.end());
  if (auto saved = saveTokenFile(store_, name_, *onDisk, content); !saved) {
    unsaved_.insert(unsaved_.end(), fresh.begin(), fresh.end());
    return saveError(saved.error());
  }
  return fresh.size();
}

// Under the lock: a token recorded into a file that has been replaced would be lost, and one
// looked up there could be recorded twice. A file that keeps being replaced is an error.
Status TokenStore::followReplacedFile() {
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    if (stillAtPath(store_, name_)) return {};
    auto reopened = openAboveStandard(name_);
    if (!reopened) return std::unexpected(reopened.error());
    reopened_ = std::move(*reopened);
    store_ = reopened_.get();
  }
  return Fail(Format("open %s: replaced again and again", name_));
}

void TokenStore::adoptFileLines(std::vector<std::string> lines) {
  Tokens_ = std::move(lines);
  Tokens_.insert(Tokens_.end(), unsaved_.begin(), unsaved_.end());
}

bool FitsOnOneLine(std::string_view token) {
  return token.find('\n') == std::string_view::npos && !token.ends_with('\r') && token.size() <= kMaxTokenLineBytes;
}

}  // namespace commons
