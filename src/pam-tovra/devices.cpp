// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/devices.hpp"

#include <libudev.h>

#include <algorithm>
#include <map>

#include "pam-tovra/block_scan.hpp"
#include "pam-tovra/udev_handles.hpp"

namespace tovra {

namespace {

std::string textOrEmpty(const char* text) { return text ? text : ""; }

BlockDevice describe(udev_device* device) {
  return {textOrEmpty(udev_device_get_devtype(device)), textOrEmpty(udev_device_get_property_value(device, "ID_BUS")),
          textOrEmpty(udev_device_get_devnode(device)),
          textOrEmpty(udev_device_get_property_value(device, "ID_FS_TYPE"))};
}

// Every block device whose ID_BUS is "usb", in libudev's enumerator order: the way of old,
// for a machine whose USB side of sysfs cannot be read. A failed scan lists nothing.
std::vector<BlockDevice> enumerateUsbBlockDevices(udev* context) {
  std::vector<BlockDevice> devices;
  UdevEnumeratePtr enumerate(udev_enumerate_new(context));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "block") < 0 ||
      udev_enumerate_add_match_property(enumerate.get(), "ID_BUS", "usb") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return devices;
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    UdevDevicePtr device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
    if (device) devices.push_back(describe(device.get()));
  }
  return devices;
}

}  // namespace

std::vector<BlockDevice> ListUsbBlockDevices() {
  const auto paths = UsbStorageBlockPaths();
  if (paths && paths->empty()) return {};
  UdevPtr context(udev_new());
  if (!context) return {};
  if (!paths) return enumerateUsbBlockDevices(context.get());
  std::map<std::string, BlockDevice> bySyspath;  // byte order, as the enumerator sorts
  for (const std::string& path : *paths) {
    UdevDevicePtr device(udev_device_new_from_syspath(context.get(), path.c_str()));
    if (!device || textOrEmpty(udev_device_get_subsystem(device.get())) != "block") continue;
    BlockDevice described = describe(device.get());
    if (described.bus == "usb") bySyspath.emplace(textOrEmpty(udev_device_get_syspath(device.get())), described);
  }
  std::vector<BlockDevice> devices;
  for (auto& [syspath, device] : bySyspath) devices.push_back(std::move(device));
  return devices;
}

bool IsUsbPartition(std::string_view devType, std::string_view bus) { return devType == "partition" && bus == "usb"; }

bool AnyUsbPartition() {
  const std::vector<BlockDevice> devices = ListUsbBlockDevices();
  return std::ranges::any_of(devices, [](const BlockDevice& d) { return IsUsbPartition(d.devType, d.bus); });
}

}  // namespace tovra
