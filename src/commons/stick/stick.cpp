// SPDX-License-Identifier: Apache-2.0
#include "commons/stick/stick.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_dir.hpp"

namespace commons {

namespace {

std::unexpected<Error> mountError(int err) { return Fail(Format("error during mount : %d", err)); }

std::string octalMode(mode_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 7));
  return text;
}

// Neither FAT nor exFAT has owners of its own: the mount's options give every file the owner
// and mode its root shows, so the root tells whether the stick is ours alone.
Status checkRootAlone(const StickDir& dir) {
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) return std::unexpected(SysError("fstat", dir.path, errno));
  if (st.st_uid == 0 && (st.st_mode & 077) == 0) return {};
  return Fail(
      Format("mount %s: not root's alone (uid %d, mode %s)", dir.path, st.st_uid, octalMode(st.st_mode & 07777)));
}

// A new open of the same directory, so that the listing has a position and a stream of its own.
Result<UniqueDir> openListing(const StickDir& dir) {
  UniqueFd fd(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", dir.path, errno));
  UniqueDir stream = AdoptDir(std::move(fd));
  if (!stream) return std::unexpected(SysError("fdopendir", dir.path, errno));
  return stream;
}

bool isDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// Some file systems leave the type out of the listing; ask for it without following a link.
Result<bool> isDirectory(DIR* dir, const std::string& path, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(SysError("lstat", path + "/" + entry.d_name, errno));
  }
  return S_ISDIR(st.st_mode);
}

// Each type in turn, while the partition holds none of those tried; the last try's outcome.
template <class T, class Try>
Result<T> firstThatMounts(std::span<const StickFs> types, Try attempt) {
  Result<T> outcome = Fail("no file system to try");
  for (StickFs fs : types) {
    outcome = attempt(fs);
    if (outcome || !IsNotThisFileSystem(outcome.error())) break;
  }
  return outcome;
}

// The options of kStickOptions, one fsconfig call each.
constexpr std::array<std::pair<const char*, const char*>, 3> kDetachedOptions = {
    {{"uid", "0"}, {"gid", "0"}, {"umask", "077"}}};

Result<UniqueFd> createReadOnly(std::string_view source, StickFs type) {
  const std::string src(source), name(FsName(type));
  UniqueFd fs(::fsopen(name.c_str(), FSOPEN_CLOEXEC));
  if (!fs) return mountError(errno);
  if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", src.c_str(), 0) != 0) return mountError(errno);
  for (const auto& [key, value] : kDetachedOptions) {
    if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, key, value, 0) != 0) return mountError(errno);
  }
  // A read-only superblock: the stick is never written, not even its dirty flag.
  if (::fsconfig(fs.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0) return mountError(errno);
  if (::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return mountError(errno);
  constexpr unsigned attributes = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
  UniqueFd mount(::fsmount(fs.get(), FSMOUNT_CLOEXEC, attributes));
  if (!mount) return mountError(errno);
  return mount;
}

}  // namespace

Status MakeMountDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(SysError("mkdir", path, errno));
  return {};
}

Status RemoveMountDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(SysError("rmdir", path, errno));
  return {};
}

Result<StickDir> OpenDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", path, errno));
  return StickDir{std::move(fd), path};
}

Result<StickDir> MountStick(std::string_view source, const std::string& target, StickAccess access,
                            std::span<const StickFs> types) {
  auto mounted = firstThatMounts<void>(types, [&](StickFs fs) { return Mount(source, target, access, fs); });
  if (!mounted) return std::unexpected(mounted.error());
  auto root = OpenDirectory(target);
  Status alone = root ? checkRootAlone(*root) : Status(std::unexpected(root.error()));
  if (alone) return root;
  if (root) root->fd.reset();  // closed before the unmount
  (void)UMount(target);
  return std::unexpected(alone.error());
}

Result<StickDir> MountDetached(std::string_view source, std::string name, std::span<const StickFs> types) {
  auto mount = firstThatMounts<UniqueFd>(types, [&](StickFs fs) { return createReadOnly(source, fs); });
  if (!mount) return std::unexpected(mount.error());
  // fsmount gives a handle on the root that can only be looked through; the listing needs an
  // open directory.
  StickDir root{UniqueFd(::openat(mount->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), std::move(name)};
  if (!root.fd) return std::unexpected(SysError("open", root.path, errno));
  if (auto alone = checkRootAlone(root); !alone) return std::unexpected(alone.error());
  return root;
}

Result<std::vector<DirEntry>> ListTopLevel(const StickDir& dir, std::size_t maxEntries) {
  auto listing = openListing(dir);
  if (!listing) return std::unexpected(listing.error());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing->get());
    if (!entry) {
      if (errno != 0) return std::unexpected(SysError("readdir", dir.path, errno));
      break;
    }
    if (isDotOrDotDot(entry->d_name)) continue;
    if (entries.size() == maxEntries) {
      return Fail(Format("readdir %s: more than %d entries", dir.path, maxEntries));
    }
    auto directory = isDirectory(listing->get(), dir.path, *entry);
    if (!directory) return std::unexpected(directory.error());
    entries.push_back(DirEntry{entry->d_name, *directory});
  }
  // std::string compares as unsigned bytes, which is the order the walk promises.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<File> OpenEnvelope(const StickDir& dir, std::string_view name) {
  return OpenRegularAt(dir.fd.get(), name, dir.path + "/" + std::string(name));
}

}  // namespace commons
