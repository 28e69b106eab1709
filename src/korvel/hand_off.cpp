// SPDX-License-Identifier: Apache-2.0
#include "korvel/hand_off.hpp"

#include <utility>

namespace korvel {

bool HandOff::Put(UdevDevicePtr device) {
  std::unique_lock lock(mutex_);
  if (abandoned_) return false;
  offered_ = std::move(device);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !offered_ || abandoned_; });
  if (!offered_) return true;
  // Released outside our lock: its deleter takes the udev context lock.
  UdevDevicePtr dropped = std::move(offered_);
  lock.unlock();
  return false;
}

void HandOff::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

UdevDevicePtr HandOff::Take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return offered_ || ended_; });
  UdevDevicePtr taken = std::move(offered_);
  changed_.notify_all();
  return taken;
}

void HandOff::Abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

}  // namespace korvel
