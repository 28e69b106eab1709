// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pass's device listing: the block devices that libudev says are on the USB bus, and the
// rule for one worth looking into.
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

struct BlockDevice {
  std::string devType;
  std::string bus;
  std::string devNode;
  std::string fsType;  // udev's ID_FS_TYPE; empty when it found none
};

// Only devices whose ID_BUS is "usb" are listed, in the enumerator's order as before: by
// device path, which libudev gives each device. They are looked for from the USB side
// (block_scan.hpp), so that a machine's other disks cost nothing; libudev decides on each of
// those as the enumerator did. Devices that vanish meanwhile are left out.
std::vector<BlockDevice> ListUsbBlockDevices();

// The pass's rule for a device worth looking into: exactly "partition" on bus "usb".
bool IsUsbPartition(std::string_view devType, std::string_view bus);

// Whether libudev lists a USB partition now.
bool AnyUsbPartition();

}  // namespace tovra
