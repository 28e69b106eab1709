// SPDX-License-Identifier: Apache-2.0
#include "sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "commons/util/unique_fd.hpp"

namespace bench {
namespace {

// Linked into small runners that carry nothing else of the benchmarks, so it reports by itself.
void require(bool ok, const std::string& what) {
  if (ok) return;
  const std::string line = "bench: " + what + ": " + ::strerror(errno) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(2);
}

// Lets dir take new entries without writing to it: an overlay whose upper layer is a tmpfs of
// this namespace.
void overlay(const std::string& dir, const std::string& scratch) {
  std::string name = dir;
  std::replace(name.begin(), name.end(), '/', '-');
  const std::string layer = scratch + "/overlay" + name;
  require(::mkdir(layer.c_str(), 0700) == 0 || errno == EEXIST, "mkdir " + layer);
  require(::mount("tmpfs", layer.c_str(), "tmpfs", 0, nullptr) == 0, "mount tmpfs on " + layer);
  const std::string upper = layer + "/upper", work = layer + "/work";
  require(::mkdir(upper.c_str(), 0755) == 0 && ::mkdir(work.c_str(), 0755) == 0, "mkdir overlay layers");
  const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  require(::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0, "overlay " + dir);
}

void ensureMountPoint(const Bind& bind, const std::string& scratch) {
  struct stat status {};
  if (::stat(bind.target.c_str(), &status) == 0) return;
  overlay(std::filesystem::path(bind.target).parent_path(), scratch);
  ::unlink(bind.target.c_str());  // a dangling link, if anything
  if (bind.directory) {
    require(::mkdir(bind.target.c_str(), 0755) == 0, "mkdir " + bind.target);
  } else {
    commons::UniqueFd created(::open(bind.target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    require(created.valid(), "create " + bind.target);
  }
}

}  // namespace

void EnterPrivateMounts(const std::vector<Bind>& binds, const std::string& scratch) {
  require(::unshare(CLONE_NEWNS) == 0, "unshare a mount namespace (needs root)");
  require(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  // Every mount point first: an overlay made later would hide the binds below it.
  for (const Bind& bind : binds) ensureMountPoint(bind, scratch);
  for (const Bind& bind : binds)
    require(::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) == 0,
            "bind " + bind.source + " over " + bind.target);
}

}  // namespace bench
