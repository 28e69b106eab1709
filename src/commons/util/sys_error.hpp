// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

// The system's description of an errno value, first letter in lower case, independent of
// the process locale (a PAM host may have called setlocale).
std::string ErrnoText(int err);

// The description of a signal, first letter in lower case ("killed", "terminated").
std::string SignalText(int sig);

// "op path: description", the form of every file-operation error.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace commons
