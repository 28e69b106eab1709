// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korvel {

// Start-up, then the event loop. Returns only when start-up fails: 2 when the verification
// key cannot be loaded, 1 when no udev monitor can be set up.
int RunDaemon();

}  // namespace korvel
