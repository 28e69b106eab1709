// SPDX-License-Identifier: Apache-2.0
#pragma once
// SHA-256 digests in lower-case hexadecimal, as receipts carry them and sha256sum prints them.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

std::string Sha256Hex(std::string_view bytes);

struct FileDigest {
  std::string sha256;
  off_t size = 0;
};

// The digest and size of the whole file open at fd, read from its start with pread (its
// position is left alone). Error: "read NAME: description".
Result<FileDigest> Sha256HexOfFile(int fd, std::string_view name);

}  // namespace commons
