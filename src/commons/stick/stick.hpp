// SPDX-License-Identifier: Apache-2.0
#pragma once
// The steps both deliverables take with a stick: make the mount directory, mount, check that
// the stick is root's alone, list its top level, open its envelope, unmount, remove the
// directory. One implementation, so that flags, bounds and error texts cannot drift apart.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/stick/mount.hpp"
#include "commons/util/error.hpp"
#include "commons/util/file.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

// A FAT directory holds at most 65,536 entries; a file system that claims far more is not a
// stick we want to hold in memory.
inline constexpr std::size_t kMaxDirEntries = 100000;

struct DirEntry {
  std::string name;
  bool isDirectory = false;
};

// An open directory of a stick, and the path that its errors and log lines name.
struct StickDir {
  UniqueFd fd;
  std::string path;
};

// mkdir(2) with mode 0700, whatever the umask lets through. Error: "mkdir PATH: ...".
Status MakeMountDir(const std::string& path);

// Error: "rmdir PATH: ...".
Status RemoveMountDir(const std::string& path);

// Error: "open PATH: ...".
Result<StickDir> OpenDirectory(const std::string& path);

// Mounts source on target (Mount's flags and options) and opens the mount's root. A root that
// is not root's alone means the kernel handed us a superblock that was already there with
// someone else's options (a desktop automounter, a descriptor kept open in an older mount): it
// is unmounted again and refused with "mount TARGET: not root's alone (uid N, mode 0NNN)".
// types are tried in turn while the partition holds none of those tried (TypesToTry); the
// last one's error is the error.
Result<StickDir> MountStick(std::string_view source, const std::string& target, StickAccess access,
                            std::span<const StickFs> types);

// The same read-only mount, made with the kernel's new mount interface and never attached
// anywhere: no path reaches it, and it goes with its last descriptor, also when the process is
// killed. name only labels errors and lines. Errors: "error during mount : %d" (errno), or
// the refusal above.
Result<StickDir> MountDetached(std::string_view source, std::string name, std::span<const StickFs> types);

// Every entry but "." and "..", each typed without following symbolic links, sorted by name in
// ascending byte order. Errors: "open PATH: ...", "readdir PATH: ...", "lstat PATH/NAME: ...",
// "readdir PATH: more than N entries".
Result<std::vector<DirEntry>> ListTopLevel(const StickDir& dir, std::size_t maxEntries = kMaxDirEntries);

// Opens name in dir for reading: never through a symbolic link (a stick must not make us read
// a file of the host), never waiting (a FIFO has no writer), and only a regular file. Errors:
// "open PATH/NAME: ...", "fstat PATH/NAME: ...", "open PATH/NAME: not a regular file".
Result<File> OpenEnvelope(const StickDir& dir, std::string_view name);

}  // namespace commons
