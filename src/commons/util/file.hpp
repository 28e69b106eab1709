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

// Opens read-only and close-on-exec. Error: "open PATH: description".
Result<File> OpenRead(std::string_view path);

// Reads from the current position to the end. Error: "read NAME: description", or, when the
// content is larger than maxBytes, "read NAME: file is larger than N bytes".
Result<std::string> ReadAll(const File& file, std::size_t maxBytes = static_cast<std::size_t>(-1));

// Writes all of data, retrying short writes and EINTR. Error: "write NAME: description".
Status WriteAll(int fd, std::string_view name, std::string_view data);

}  // namespace commons
