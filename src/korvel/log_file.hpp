// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command's log files: "log_command.N.log" created exclusively under a random N, and the
// copy of one log into another.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace korvel {

struct LogFile {
  commons::UniqueFd fd;
  std::string path;
  std::uint32_t number = 0;  // the N of its name
};

// dir, then "/" unless dir already ends with one, then name.
std::string joinDir(std::string_view dir, std::string_view name);

// Creates "log_command.N.log" in dir (which must exist) read-write, mode 0600, close-on-exec,
// failing if the name exists; draws a fresh N and tries again on a clash, up to 10000 times.
// Error: "open PATH: description", "open PATH: file already exists" once every try clashed.
commons::Result<LogFile> createLogFile(std::string_view dir);

// The same with the numbers taken from nextNumber, so that clashes can be provoked.
commons::Result<LogFile> createLogFile(std::string_view dir, const std::function<std::uint32_t()>& nextNumber);

// Creates "receipt.N.json" in dir the same way: under the given N (that of the
// log copy it goes with) and only that, or, without one, under a random N.
commons::Result<LogFile> createReceiptFile(std::string_view dir, std::optional<std::uint32_t> number);

// Flushes the file, then its directory: until then it lies in the page cache only, and a power
// cut or a stick pulled soon after would lose it whole, or leave its name over zeros. A failure
// is one line ("Error during sync : ERROR") and costs nothing more.
void syncWithDirectory(const LogFile& file);

// How many bytes the log holds now. Error: "stat PATH: description".
commons::Result<off_t> contentSize(const LogFile& log);

// Copies the first `size` bytes of `from` (fewer if it has shrunk since) to `to`, in pieces
// and at explicit offsets: the position `from` shares with the processes writing to it never
// moves. Error: "read PATH: description" or "write PATH: description".
commons::Status copyLogContent(const LogFile& from, off_t size, const LogFile& to);

}  // namespace korvel
