// SPDX-License-Identifier: Apache-2.0
#pragma once
// A cgroup of its own for each command, beneath the daemon's delegated cgroup, so that what a
// command leaves behind (a process started with setsid, a double fork) ends with it.
#include <chrono>
#include <string>
#include <utility>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace korvel {

// The daemon's own cgroup directory, when it may make cgroups beneath it: cgroup2 on
// /sys/fs/cgroup, a cgroup other than the root, with cgroup.kill (Linux 5.14), writable, and,
// under systemd, delegated to the unit (Delegate=yes marks it with trusted.delegate). Errors
// say why not: "/sys/fs/cgroup is no cgroup2 file system", "in the root cgroup", "DIR is not
// delegated to the service (Delegate=yes)", "no cgroup.kill in DIR", ...
commons::Result<std::string> FindDelegatedCgroup();

// How long End waits for the killed processes to be gone.
inline constexpr std::chrono::milliseconds kCgroupEmptyWait{5000};

// One command's cgroup, made empty beneath parent; its directory is open for the command to
// be started in it (CLONE_INTO_CGROUP), so that not one of its processes starts outside.
class CommandCgroup {
 public:
  // Error: "mkdir PATH: ...", "open PATH: ...".
  static commons::Result<CommandCgroup> Make(const std::string& parent);
  CommandCgroup(CommandCgroup&& o) noexcept : path_(std::exchange(o.path_, std::string())), dir_(std::move(o.dir_)) {}
  CommandCgroup& operator=(CommandCgroup&&) = delete;
  ~CommandCgroup();

  int Fd() const { return dir_.get(); }
  const std::string& Path() const { return path_; }
  // Kills what is still in it, waits until it is empty and removes it. Errors: "write
  // PATH/cgroup.kill: ...", "PATH still populated after 5 s", "rmdir PATH: ...".
  commons::Status End();

 private:
  CommandCgroup(std::string path, commons::UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;
  commons::UniqueFd dir_;
};

// Ends and removes the command cgroups that an earlier run left beneath parent (it was killed
// while a command ran, outside a service manager that would have ended them).
void RemoveLeftCommandCgroups(const std::string& parent);

}  // namespace korvel
