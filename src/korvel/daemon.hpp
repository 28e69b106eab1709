// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korvel {

// Start-up, then the event loop. Returns 2 when the verification key cannot be loaded, 1 when
// no udev monitor can be set up, and 0 once the run's cancellation token has been cancelled:
// by SIGTERM or SIGINT, after the session under way has ended its command and unmounted.
int RunDaemon();

// korvel --print-machine-id: the identity on standard output, 0; or
// "Error when reading machine identity : ERROR" on standard error, 1.
int PrintMachineId();

}  // namespace korvel
