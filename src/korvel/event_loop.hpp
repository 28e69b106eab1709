// SPDX-License-Identifier: Apache-2.0
#pragma once
#include "korvel/cancel_token.hpp"
#include "korvel/udev.hpp"

namespace korvel {

// Takes the monitor's events one at a time, in arrival order, for the rest of the process's
// life: logs each as action:node and runs a device session for every "add".
[[noreturn]] void RunEventLoop(udev_monitor& monitor, const CancelToken& token);

}  // namespace korvel
