// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"

namespace korvel {

struct DirEntry {
  std::string name;
  bool isDirectory = false;
};

// A FAT directory holds at most 65536 entries; a file system that claims far more is not a
// stick we want to hold in memory.
inline constexpr std::size_t kMaxDirEntries = 100000;

// Every entry but "." and "..", each typed without following symbolic links, sorted by name in
// ascending byte order. Errors: "open PATH: ...", "readdir PATH: ...", "lstat PATH/NAME: ...",
// "readdir PATH: more than N entries".
commons::Result<std::vector<DirEntry>> ListDirectory(std::string_view path,
                                                     std::size_t maxEntries = kMaxDirEntries);

}  // namespace korvel
