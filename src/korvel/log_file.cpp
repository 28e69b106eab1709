// SPDX-License-Identifier: Apache-2.0
#include "korvel/log_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <random>
#include <span>
#include <vector>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "korvel/log_line.hpp"

namespace korvel {

namespace {

constexpr int kMaxCreateAttempts = 10000;
constexpr std::size_t kCopyPieceBytes = 64 * 1024;

bool fillFromKernel(std::span<std::uint32_t> words) {
  auto* out = reinterpret_cast<char*>(words.data());
  std::size_t left = words.size_bytes();
  while (left > 0) {
    // Never wait for the kernel's pool: a daemon started at boot would stall its first
    // command until the pool is ready, and these numbers only have to differ between runs.
    ssize_t n = ::getrandom(out, left, GRND_INSECURE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::mt19937 seededEngine() {
  std::array<std::uint32_t, 8> seed{};
  if (!fillFromKernel(seed)) {
    // Names stay unique through the exclusive create whatever the seed; it only has to
    // differ between runs so that two daemons do not walk the same sequence.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    seed = {static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
            static_cast<std::uint32_t>(::getpid())};
  }
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937(sequence);
}

std::uint32_t randomNumber() {
  static std::mt19937 engine = seededEngine();
  return static_cast<std::uint32_t>(engine());
}

// The new descriptor, or the errno of the failed open.
std::expected<commons::UniqueFd, int> openExclusive(const std::string& path) {
  // The system call would stop at a NUL and create a file other than the one named.
  if (commons::HoldsNul(path)) return std::unexpected(EINVAL);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return commons::UniqueFd(fd);
}

// The first name of pattern, with a number from nextNumber, that did not exist yet.
commons::Result<LogFile> createNumbered(std::string_view dir, commons::FormatString<std::uint32_t> pattern,
                                        const std::function<std::uint32_t()>& nextNumber, int attempts) {
  std::string path;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::uint32_t number = nextNumber();
    path = joinDir(dir, commons::Format<std::uint32_t>(pattern, number));
    auto fd = openExclusive(path);
    if (fd) return LogFile{std::move(*fd), path, number};
    if (fd.error() != EEXIST) return std::unexpected(commons::SysError("open", path, fd.error()));
  }
  return commons::Fail(commons::Format("open %s: file already exists", path));
}

}  // namespace

std::string joinDir(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  return path += name;
}

commons::Result<LogFile> createLogFile(std::string_view dir) { return createLogFile(dir, randomNumber); }

commons::Result<LogFile> createLogFile(std::string_view dir, const std::function<std::uint32_t()>& nextNumber) {
  return createNumbered(dir, "log_command.%d.log", nextNumber, kMaxCreateAttempts);
}

commons::Result<LogFile> createReceiptFile(std::string_view dir, std::optional<std::uint32_t> number) {
  if (!number) return createNumbered(dir, "receipt.%d.json", randomNumber, kMaxCreateAttempts);
  return createNumbered(
      dir, "receipt.%d.json", [n = *number] { return n; }, 1);
}

void syncWithDirectory(const LogFile& file) {
  if (auto synced = commons::SyncWithDirectory(file.fd.get(), file.path); !synced) {
    Log("Error during sync : %s", synced.error());
  }
}

commons::Result<off_t> contentSize(const LogFile& log) {
  struct stat st {};
  if (::fstat(log.fd.get(), &st) != 0) return std::unexpected(commons::SysError("stat", log.path, errno));
  return st.st_size;
}

commons::Status copyLogContent(const LogFile& from, off_t size, const LogFile& to) {
  std::vector<char> piece(kCopyPieceBytes);
  off_t offset = 0;
  while (offset < size) {
    auto wanted = std::min(piece.size(), static_cast<std::size_t>(size - offset));
    ssize_t n = ::pread(from.fd.get(), piece.data(), wanted, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(commons::SysError("read", from.path, errno));
    if (n == 0) break;  // cut short by a process still holding it: copy what is there
    auto written = commons::WriteAll(to.fd.get(), to.path, {piece.data(), static_cast<std::size_t>(n)});
    if (!written) return written;
    offset += n;
  }
  return {};
}

}  // namespace korvel
