// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/crypto/digest.hpp"

#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"
#include "korvel/state.hpp"

namespace korvel {

// The log copy a run left on the stick, for its receipt.
struct LogCopy {
  std::string name;  // "log_command.N.log"
  std::uint32_t number = 0;
  commons::FileDigest digest;  // of what the copy holds, read back once synced
};

// Runs the payload's program with its output in a new log file of the log directory (LOG_DIR
// in state.props), in a cgroup of its own under state.commandCgroups and ended by state.stop,
// waits for it, then copies that log into usbDir. None when the program exited 0 and the copy
// is made. copy, unless null, is told what copy was made (none when none could be created):
// its digest reads the copy back, which only a receipt needs.
commons::Status runCommand(const State& state, const commons::OrvanCommandPayload& payload, std::string_view usbDir,
                           std::optional<LogCopy>* copy = nullptr);

}  // namespace korvel
