// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <condition_variable>
#include <mutex>

#include "korvel/udev.hpp"

namespace korvel {

// An unbuffered hand-off from the event reader to the event loop: Put returns only once the
// loop has taken the device, so later events stay in the kernel's socket queue meanwhile.
class HandOff {
 public:
  // False when the taker has gone away; the device is then dropped.
  bool Put(UdevDevicePtr device);
  // Marks the end of the stream; Take returns null from then on.
  void End();
  // Blocks until a device is offered or the stream has ended (null).
  UdevDevicePtr Take();
  // The taker will take nothing more: a waiting or later Put returns false at once.
  void Abandon();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  UdevDevicePtr offered_;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace korvel
