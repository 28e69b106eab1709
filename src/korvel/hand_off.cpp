// SPDX-License-Identifier: Apache-2.0
#include "korvel/hand_off.hpp"

#include <utility>

namespace korvel {

// Passes deliveries between two threads through a single slot, with one condition variable
// announcing each change. Put overwrites the slot unchecked, so it allows one putter at a time,
// and sleeps until Take empties it or Abandon is called.
bool HandOff::Put(Delivery delivery) {
  std::unique_lock lock(mutex_);
  if (abandoned_) return false;
  offered_ = std::move(delivery);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !offered_ || abandoned_; });
  // An emptied slot counts as delivered, even if Abandon came meanwhile.
  if (!offered_) return true;
  // Released outside our lock: its deleter takes the udev context lock.
  Delivery dropped = std::exchange(offered_, Delivery{});
  lock.unlock();
  return false;
}

void HandOff::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

Delivery HandOff::Take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return offered_ || ended_; });
  Delivery taken = std::exchange(offered_, Delivery{});
  changed_.notify_all();
  return taken;
}

void HandOff::Abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

}  // namespace korvel
