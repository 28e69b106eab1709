// SPDX-License-Identifier: Apache-2.0
#pragma once
// The module argument wait=SECONDS: before a pass, wait for a USB partition to be added when
// none is there. Nothing is locked, mounted or opened but the event socket while waiting, so
// a host stopped or killed in the wait holds nothing another login needs.
#include <chrono>
#include <functional>
#include <string>

namespace tovra {

enum class WaitEnd {
  AlreadyPresent,  // a USB partition was there at the start: nothing was said
  Added,           // one was added in time
  TimedOut,        // none came before the deadline
  Unavailable,     // no event socket: the pass runs at once
};

struct WaitReport {
  WaitEnd end;
  std::string detail;  // the added partition's node, or what failed
};

// Subscribes to partition events before it looks, so that a stick plugged in between cannot
// be missed; calls announce once when there is nothing yet, then waits on the event socket
// until a USB partition is added or `limit` has passed on the monotonic clock (a stopped
// process finds its deadline passed when it goes on). Signals do not shorten or lengthen it.
WaitReport WaitForUsbPartition(std::chrono::seconds limit, const std::function<void()>& announce);

}  // namespace tovra
