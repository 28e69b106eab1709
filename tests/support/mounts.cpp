// SPDX-License-Identifier: Apache-2.0
#include "support/mounts.hpp"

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

namespace testsupport {
namespace {

// Builds a private view of the file system out of bind mounts and overlays. EnterPrivateMounts
// leaves the shared mount namespace, makes sure each target exists, then binds; BindOver and
// HidePath change that view later. Each step returns an empty string or a message, and the first
// failure ends the sequence with earlier mounts left in place. The message reads errno, so it has
// to be built right after the failing call.
std::string failed(const std::string& what) { return what + ": " + ::strerror(errno); }

// Lets dir take new entries without writing to it: an overlay whose upper layer is a tmpfs of
// this namespace.
std::string overlay(const std::string& dir, const std::string& scratch) {
  // The slashes become dashes so that the layer is one directory directly under scratch:
  // /etc/security gives overlay-etc-security.
  std::string name = dir;
  std::replace(name.begin(), name.end(), '/', '-');
  const std::string layer = scratch + "/overlay" + name;
  // A second overlay of the same dir finds the layer directory already made. A fresh tmpfs then
  // covers the old one, so upper and work start out empty.
  if (::mkdir(layer.c_str(), 0700) != 0 && errno != EEXIST) return failed("mkdir " + layer);
  if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, nullptr) != 0) return failed("mount tmpfs on " + layer);
  const std::string upper = layer + "/upper", work = layer + "/work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return failed("mkdir overlay layers");
  // lowerdir is dir as it looks now, so a repeated overlay stacks on the previous one and keeps
  // its entries.
  const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) return failed("overlay " + dir);
  return "";
}

std::string ensureMountPoint(const Bind& bind, const std::string& scratch) {
  struct stat status {};
  // stat follows links, so a dangling link counts as missing here.
  if (::stat(bind.target.c_str(), &status) == 0) return "";
  if (auto error = overlay(std::filesystem::path(bind.target).parent_path(), scratch); !error.empty()) return error;
  ::unlink(bind.target.c_str());  // a dangling link, if anything
  if (bind.directory) {
    if (::mkdir(bind.target.c_str(), 0755) != 0) return failed("mkdir " + bind.target);
  } else {
    commons::UniqueFd created(::open(bind.target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!created) return failed("create " + bind.target);
  }
  return "";
}

}  // namespace

std::string BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failed("bind " + source + " over " + target);
  return "";
}

std::string HidePath(const std::string& path, const std::string& scratch) {
  struct stat status {};
  // lstat, unlike stat, also finds a dangling link, which has to be removed too.
  if (::lstat(path.c_str(), &status) != 0) return "";
  if (auto error = overlay(std::filesystem::path(path).parent_path(), scratch); !error.empty()) return error;
  std::error_code failure;
  std::filesystem::remove_all(path, failure);
  return failure ? "remove " + path + ": " + failure.message() : "";
}

std::string EnterPrivateMounts(const std::vector<Bind>& binds, const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare a mount namespace (needs root)");
  // Without this, mounts made here could propagate back to the parent namespace where / is shared.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
  // Every mount point first: an overlay made later would hide the binds below it.
  for (const Bind& bind : binds) {
    if (auto error = ensureMountPoint(bind, scratch); !error.empty()) return error;
  }
  for (const Bind& bind : binds) {
    if (auto error = BindOver(bind.source, bind.target); !error.empty()) return error;
  }
  return "";
}

}  // namespace testsupport
