// SPDX-License-Identifier: Apache-2.0
#pragma once
// The cheap first look of the pass's device listing: which block devices could be on the USB bus.
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// The names of the block devices that may have the property ID_BUS=usb, from the two places
// libudev takes a device's properties from: its uevent file in sysfs and its record in udev's
// database. A superset, read at a few system calls per device where libudev spends some
// seventy building each one: libudev still decides, on these devices only. None when the
// names cannot be listed or cannot be handed to libudev as they are; every block device is
// then a candidate.
std::optional<std::vector<std::string>> UsbBusCandidates();

}  // namespace tovra
