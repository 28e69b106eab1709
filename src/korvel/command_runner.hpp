// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string_view>

#include "commons/json/envelope.hpp"
#include "commons/util/error.hpp"

namespace korvel {

// Runs the payload's program with its output in a new log file of the log directory, waits
// for it, then copies that log into usbDir. None when the program exited 0 and the copy is made.
commons::Status runCommand(const commons::OrvanCommandPayload& payload, std::string_view usbDir);

}  // namespace korvel
