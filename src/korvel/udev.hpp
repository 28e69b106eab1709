// SPDX-License-Identifier: Apache-2.0
#pragma once
// Owning types for the libudev handles, and the one lock that serialises every libudev call.
#include <libudev.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel {

// libudev is not thread-safe: the event reader and the main thread share one context, so each
// call on the context, its monitor or its devices holds this lock for the call's duration.
// Never destroy a handle while holding it: the deleters below take it themselves.
std::mutex& UdevContextLock();

template <class F>
auto WithUdevContextLock(F&& call) {
  std::lock_guard lock(UdevContextLock());
  return std::forward<F>(call)();
}

struct UdevUnref {
  void operator()(udev* u) const;
};
struct UdevMonitorUnref {
  void operator()(udev_monitor* m) const;
};
struct UdevDeviceUnref {
  void operator()(udev_device* d) const;
};

using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevMonitorUnref>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceUnref>;

// The event's action ("add", "remove", ...) and device node; empty when libudev has none.
std::string ActionOf(udev_device& device);
std::string DevnodeOf(udev_device& device);
// The event's property name ("ID_FS_TYPE", ...); empty when it has none.
std::string PropertyOf(udev_device& device, const char* name);

// The disk a partition belongs to when that disk is virtual (loop, nbd, device-mapper, md, zram,
// ram: udev places them under /sys/devices/virtual/block), as the disk's name; none for a
// partition of a physical disk.
std::optional<std::string> VirtualDiskOf(udev_device& device);

}  // namespace korvel
