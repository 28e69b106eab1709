// SPDX-License-Identifier: Apache-2.0
#include "korvel/udev.hpp"

#include <string_view>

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

std::string PropertyOf(udev_device& device, const char* name) {
  return WithUdevContextLock([&device, name] { return textOrEmpty(udev_device_get_property_value(&device, name)); });
}

std::optional<std::string> VirtualDiskOf(udev_device& device) {
  constexpr std::string_view kVirtualBlock = "/sys/devices/virtual/block/";
  const std::string syspath = WithUdevContextLock([&device] { return textOrEmpty(udev_device_get_syspath(&device)); });
  if (!syspath.starts_with(kVirtualBlock)) return std::nullopt;
  const std::string_view rest = std::string_view(syspath).substr(kVirtualBlock.size());
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace korvel
