// SPDX-License-Identifier: Apache-2.0
#include "korvel/cgroup.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_dir.hpp"

namespace korvel {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
constexpr std::string_view kCommandPrefix = "command-";

// The unified hierarchy's line of /proc/self/cgroup: "0::PATH".
commons::Result<std::string> ownCgroupPath() {
  auto file = commons::OpenRead("/proc/self/cgroup");
  if (!file) return std::unexpected(file.error());
  auto text = commons::ReadAll(*file, 1 << 16);
  if (!text) return std::unexpected(text.error());
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    const std::string_view line = std::string_view(*text).substr(at, end - at);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    at = end + 1;
  }
  return commons::Fail("no cgroup2 hierarchy in /proc/self/cgroup");
}

bool underSystemd() { return ::access("/run/systemd/system", F_OK) == 0; }

// systemd marks the cgroup of a unit with Delegate=yes; without it the cgroups beneath are the
// service manager's, which may move or remove them.
bool delegated(const std::string& dir) {
  char value[8] = {};
  const ssize_t n = ::getxattr(dir.c_str(), "trusted.delegate", value, sizeof value - 1);
  return n > 0 && std::string_view(value, static_cast<std::size_t>(n)) == "1";
}

commons::Status writeText(const std::string& path, std::string_view text) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(commons::SysError("open", path, errno));
  return commons::WriteAll(fd.get(), path, text);
}

bool populated(int eventsFd) {
  char buffer[256] = {};
  const ssize_t n = ::pread(eventsFd, buffer, sizeof buffer - 1, 0);
  return n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).find("populated 0") == std::string_view::npos;
}

// cgroup.events signals each change of "populated" as a priority event.
commons::Status awaitEmpty(const std::string& dir) {
  const std::string events = dir + "/cgroup.events";
  commons::UniqueFd fd(::open(events.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(commons::SysError("open", events, errno));
  const auto deadline = std::chrono::steady_clock::now() + kCgroupEmptyWait;
  while (populated(fd.get())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return commons::Fail(
          commons::Format("%s still populated after %d s", dir, static_cast<int>(kCgroupEmptyWait.count() / 1000)));
    pollfd p{fd.get(), POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return {};
}

commons::Status killAndRemove(const std::string& dir) {
  if (auto killed = writeText(dir + "/cgroup.kill", "1"); !killed) return killed;
  if (auto empty = awaitEmpty(dir); !empty) return empty;
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(commons::SysError("rmdir", dir, errno));
  return {};
}

}  // namespace

commons::Result<std::string> FindDelegatedCgroup() {
  struct statfs fs {};
  if (::statfs(std::string(kCgroupRoot).c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC)
    return commons::Fail(commons::Format("%s is no cgroup2 file system", kCgroupRoot));
  auto own = ownCgroupPath();
  if (!own) return std::unexpected(own.error());
  if (*own == "/") return commons::Fail("in the root cgroup");
  const std::string dir = std::string(kCgroupRoot) + *own;
  if (underSystemd() && !delegated(dir))
    return commons::Fail(commons::Format("%s is not delegated to the service (Delegate=yes)", dir));
  if (::access((dir + "/cgroup.kill").c_str(), W_OK) != 0) return commons::Fail("no cgroup.kill in " + dir);
  if (::access(dir.c_str(), W_OK) != 0) return std::unexpected(commons::SysError("access", dir, errno));
  return dir;
}

commons::Result<CommandCgroup> CommandCgroup::Make(const std::string& parent) {
  static std::atomic<unsigned> serial{0};
  const std::string path = commons::Format("%s/%s%d", parent, kCommandPrefix, static_cast<int>(++serial));
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(commons::SysError("mkdir", path, errno));
  commons::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    ::rmdir(path.c_str());
    return std::unexpected(commons::SysError("open", path, err));
  }
  return CommandCgroup(path, std::move(dir));
}

commons::Status CommandCgroup::End() {
  if (path_.empty()) return {};
  dir_.reset();
  const std::string path = std::exchange(path_, std::string());
  return killAndRemove(path);
}

CommandCgroup::~CommandCgroup() { (void)End(); }

void RemoveLeftCommandCgroups(const std::string& parent) {
  const commons::UniqueDir dir(::opendir(parent.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR && name.starts_with(kCommandPrefix))
      (void)killAndRemove(parent + "/" + std::string(name));
  }
}

}  // namespace korvel
