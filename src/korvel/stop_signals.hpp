// SPDX-License-Identifier: Apache-2.0
#pragma once
#include "korvel/cancel_token.hpp"

namespace korvel {

// From now on SIGTERM and SIGINT cancel the returned token, which lives for the rest of the
// process: the event loop takes no further event, a running command is ended (see runProcess)
// and the daemon returns once its session has unmounted the stick and removed the directory.
CancelToken& CancelOnStopSignals();

}  // namespace korvel
