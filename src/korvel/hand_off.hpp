// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <condition_variable>
#include <mutex>

#include "korvel/udev.hpp"

namespace korvel {

// One thing the reader hands over: a received device, or word that the kernel dropped events
// because the socket's receive queue was full. Neither: the stream has ended.
struct Delivery {
  UdevDevicePtr device;
  bool eventsLost = false;

  explicit operator bool() const { return device || eventsLost; }
};

// An unbuffered hand-off from the event reader to the event loop: Put returns only once the
// loop has taken the device, so later events stay in the kernel's socket queue meanwhile.
class HandOff {
 public:
  // False when the taker has gone away; the delivery is then dropped.
  bool Put(Delivery delivery);
  // Marks the end of the stream; Take returns null from then on.
  void End();
  // Blocks until something is offered or the stream has ended (an empty delivery).
  Delivery Take();
  // The taker will take nothing more: a waiting or later Put returns false at once.
  void Abandon();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Delivery offered_;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace korvel
