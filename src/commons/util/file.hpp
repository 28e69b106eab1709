// SPDX-License-Identifier: Apache-2.0
#pragma once
// A readable, closable byte stream: an open file together with the name its errors carry.
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

struct File {
  UniqueFd fd;
  std::string name;
};

// A path that the system calls would silently cut short at a NUL byte.
inline bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens read-only and close-on-exec. Error: "open PATH: description" (a path holding a NUL
// byte is an invalid argument, never a shorter path).
Result<File> OpenRead(std::string_view path);

// Reads from the current position to the end. Error: "read NAME: description", or, when the
// content is larger than maxBytes, "read NAME: file is larger than N bytes".
Result<std::string> ReadAll(const File& file, std::size_t maxBytes = static_cast<std::size_t>(-1));

// Writes all of data, retrying short writes and EINTR. Error: "write NAME: description".
Status WriteAll(int fd, std::string_view name, std::string_view data);

}  // namespace commons
