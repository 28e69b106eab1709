// SPDX-License-Identifier: Apache-2.0
#pragma once
// The first look of the pass's device listing: the block devices that the USB side of sysfs
// leads to, so that a machine's other disks (loop devices, device-mapper and multipath
// volumes) cost nothing at all.
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// Paths in sysfs of the block devices (disks and their partitions) below the SCSI hosts of
// the interfaces that USB mass-storage drivers (usb-storage, uas, ums-*) are bound to: where
// udev's rules give a block device ID_BUS=usb. They lead through the drivers' links to the
// interfaces, in no particular order: libudev gives each device its own path, and decides on
// it. Empty when the machine has no USB bus. None when the USB side cannot be read: then every
// block device is left to libudev, as when there was no first look.
std::optional<std::vector<std::string>> UsbStorageBlockPaths();

}  // namespace tovra
