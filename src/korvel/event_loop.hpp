// SPDX-License-Identifier: Apache-2.0
#pragma once
#include "korvel/cancel_token.hpp"
#include "korvel/state.hpp"
#include "korvel/udev.hpp"

namespace korvel {

// Takes the monitor's events one at a time, in arrival order, until the token is cancelled:
// logs each as action:node and runs a device session for every "add", with what start-up put
// in state. Events the kernel dropped on a full receive queue are reported with one line where
// they went missing.
void RunEventLoop(udev_monitor& monitor, const CancelToken& token, const State& state);

}  // namespace korvel
