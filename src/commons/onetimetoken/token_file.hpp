// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

// Opens (creating it with mode when missing) a file of used ids for a TokenStore: read-write,
// close-on-exec, never on a standard descriptor, where a process started with standard output
// closed would have its output written over the recorded ids. Error: "open PATH: description".
Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode);

}  // namespace commons
