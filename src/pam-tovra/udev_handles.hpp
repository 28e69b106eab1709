// SPDX-License-Identifier: Apache-2.0
#pragma once
// Owning types for the module's libudev handles. Each pass makes its own context and uses it
// on its own thread, so no lock is needed around them.
#include <libudev.h>

#include <memory>

namespace tovra {

struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
};
struct UdevMonitorDeleter {
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
struct UdevEnumerateDeleter {
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
};
struct UdevDeviceDeleter {
  void operator()(udev_device* device) const { udev_device_unref(device); }
};

using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevMonitorDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevEnumerateDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceDeleter>;

}  // namespace tovra
