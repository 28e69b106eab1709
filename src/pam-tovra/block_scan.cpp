// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/block_scan.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "commons/util/unique_fd.hpp"

namespace tovra {

namespace {

constexpr const char* kBlockClass = "/sys/class/block";
constexpr const char* kUdevDatabase = "/run/udev/data";
// A uevent file is a few hundred bytes and a database record a few KiB; a larger one is not
// read on but taken as a candidate.
constexpr std::size_t kMaxRecordBytes = 1 << 16;

struct DirDeleter {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// What a file says, or that it cannot be told: then the device is a candidate.
struct Record {
  bool known = false;
  std::string text;
};

Record readRecord(int dirFd, const std::string& name) {
  commons::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {errno == ENOENT, {}};  // no record: nothing in it
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) return {};
    if (n == 0) return {true, std::move(text)};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool hasLine(std::string_view text, std::string_view line) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

std::string valueOf(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

// The database names a block device's record after its device number, or after its name when
// it has none, as libudev does.
std::string recordName(std::string_view uevent, const std::string& name) {
  const std::string major = valueOf(uevent, "MAJOR"), minor = valueOf(uevent, "MINOR");
  return major.empty() || minor.empty() ? "+block:" + name : "b" + major + ":" + minor;
}

bool mayBeOnUsb(int classFd, int databaseFd, const std::string& name) {
  const Record uevent = readRecord(classFd, name + "/uevent");
  if (!uevent.known || hasLine(uevent.text, "ID_BUS=usb")) return true;
  if (databaseFd < 0) return false;
  const Record stored = readRecord(databaseFd, recordName(uevent.text, name));
  return !stored.known || hasLine(stored.text, "E:ID_BUS=usb");
}

// libudev takes each name as a shell pattern.
bool isPlainName(std::string_view name) { return name.find_first_of("*?[]\\") == std::string_view::npos; }

}  // namespace

std::optional<std::vector<std::string>> UsbBusCandidates() {
  std::unique_ptr<DIR, DirDeleter> blockClass(::opendir(kBlockClass));
  if (!blockClass) return std::nullopt;
  commons::UniqueFd database(::open(kUdevDatabase, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!database && errno != ENOENT) return std::nullopt;  // records there may not be skipped
  std::vector<std::string> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(blockClass.get());
    if (entry == nullptr) return errno == 0 ? std::optional(std::move(candidates)) : std::nullopt;
    const std::string name = entry->d_name;
    if (name.starts_with('.')) continue;
    if (!isPlainName(name)) return std::nullopt;
    if (mayBeOnUsb(::dirfd(blockClass.get()), database.get(), name)) candidates.push_back(name);
  }
}

}  // namespace tovra
