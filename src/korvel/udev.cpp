// SPDX-License-Identifier: Apache-2.0
#include "korvel/udev.hpp"

namespace korvel {

namespace {
// Building a std::string from a null pointer is undefined behaviour, so a missing value is turned
// into an empty string here.
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }
}  // namespace

// The mutex is built on the first call, which C++ makes safe even when two threads arrive
// together.
std::mutex& UdevContextLock() {
  static std::mutex lock;
  return lock;
}

void UdevUnref::operator()(udev* u) const {
  WithUdevContextLock([u] { udev_unref(u); });
}

void UdevMonitorUnref::operator()(udev_monitor* m) const {
  WithUdevContextLock([m] { udev_monitor_unref(m); });
}

void UdevDeviceUnref::operator()(udev_device* d) const {
  WithUdevContextLock([d] { udev_device_unref(d); });
}

// The text is copied before the lock is released, because libudev's pointer belongs to the device.
std::string ActionOf(udev_device& device) {
  return WithUdevContextLock([&device] { return textOrEmpty(udev_device_get_action(&device)); });
}

std::string DevnodeOf(udev_device& device) {
  return WithUdevContextLock([&device] { return textOrEmpty(udev_device_get_devnode(&device)); });
}

}  // namespace korvel
