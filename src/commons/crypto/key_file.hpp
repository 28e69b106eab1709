// SPDX-License-Identifier: Apache-2.0
#pragma once
// The rules for the files that verification keys come from, the key file and the keyring's,
// which both programs apply: a key there is as powerful as root, so whoever else can write the
// file, or any directory on its way, could sign for root.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/file.hpp"

namespace commons {

// Why a file or directory that keys come from is not to be trusted: "not owned by root", or
// "writable by group or others"; none when it is root's (or, in a process that does not run
// as root, such as a test, its own user's) and writable by its owner alone.
std::optional<std::string> UntrustedOwnership(const struct stat& st);

// Every directory that leads to path, as written and once its links are resolved, must be
// root's and not writable by group or others, as sshd's StrictModes checks. A sticky
// directory of root's (as /tmp) may be writable by all: no one else can remove or rename what
// is not theirs in it, and a name someone makes there is theirs, which the next step refuses.
// Why not, as "directory DIR not owned by root" or "directory DIR writable by group or others";
// none when every directory passes, or one is missing (the open then names the fault).
std::optional<std::string> UntrustedDirectoryAbove(std::string_view path);

// Opens the key file for reading (links followed, never waiting on a FIFO; what is no key file
// fails at the read or the parse, as it always has). A file or a directory above it that breaks
// the rules above is refused: "Public key PATH refused : REASON". Other errors: "open PATH:
// ...", "stat PATH: ...".
Result<File> OpenKeyFile(const std::string& path);

// Whether an error of OpenKeyFile is a refusal under the rules, which each program logs.
bool IsKeyFileRefusal(const Error& error);

}  // namespace commons
