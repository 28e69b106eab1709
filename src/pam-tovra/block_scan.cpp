// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/block_scan.hpp"

#include <dirent.h>
#include <errno.h>

#include <cctype>
#include <string_view>

#include "commons/util/unique_dir.hpp"

namespace tovra {

namespace {

// Where the kernel lists each USB driver with a link to every interface bound to it. A
// machine without a USB bus has no such directory.
constexpr const char* kUsbDrivers = "/sys/bus/usb/drivers";

using Paths = std::vector<std::string>;

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of a directory but "." and ".."; empty for one that is not there (no USB bus,
// or a device unplugged during the walk); none when it cannot be read.
std::optional<std::vector<Entry>> entriesOf(const std::string& path) {
  const commons::UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return errno == ENOENT ? std::optional(std::vector<Entry>{}) : std::nullopt;
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno == 0 ? std::optional(std::move(entries)) : std::nullopt;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
}

bool mayBe(const Entry& entry, unsigned char type) { return entry.type == type || entry.type == DT_UNKNOWN; }

// Calls visit(path, name) for each entry of dir that keep takes; false when dir cannot be
// read or a visit fails.
template <class Keep, class Visit>
bool eachEntry(const std::string& dir, Keep keep, Visit visit) {
  const auto entries = entriesOf(dir);
  if (!entries) return false;
  for (const Entry& entry : *entries)
    if (keep(entry) && !visit(dir + "/" + entry.name, std::string_view(entry.name))) return false;
  return true;
}

auto subdirectoryStartingWith(std::string_view prefix) {
  return [prefix](const Entry& e) { return mayBe(e, DT_DIR) && std::string_view(e.name).starts_with(prefix); };
}

// A SCSI device is named host:channel:target:lun.
bool isScsiDevice(const Entry& e) {
  return mayBe(e, DT_DIR) && !e.name.empty() && std::isdigit(static_cast<unsigned char>(e.name[0])) &&
         e.name.find(':') != std::string::npos;
}

// The usb-storage family registers each of its subdrivers under a name of its own.
bool isStorageDriver(const Entry& e) {
  return mayBe(e, DT_DIR) && (e.name == "usb-storage" || e.name == "uas" || e.name.starts_with("ums-"));
}

// A driver's links to its interfaces are named bus-port:config.interface; its other links
// (module) and files hold no colon.
bool isInterfaceLink(const Entry& e) { return mayBe(e, DT_LNK) && e.name.find(':') != std::string::npos; }

// A disk and its partitions, each a directory of the disk's named after it.
bool addDisks(const std::string& scsiDevice, Paths& out) {
  return eachEntry(scsiDevice + "/block", subdirectoryStartingWith(""), [&out](const std::string& disk, auto name) {
    out.push_back(disk);
    return eachEntry(disk, subdirectoryStartingWith(name), [&out](const std::string& partition, auto) {
      out.push_back(partition);
      return true;
    });
  });
}

// interface/hostN/targetN:C:T/N:C:T:L/block/sdX: the layout the SCSI midlayer gives.
bool addInterface(const std::string& interface, Paths& out) {
  return eachEntry(interface, subdirectoryStartingWith("host"), [&out](const std::string& host, auto) {
    return eachEntry(host, subdirectoryStartingWith("target"), [&out](const std::string& target, auto) {
      return eachEntry(target, isScsiDevice, [&out](const std::string& device, auto) { return addDisks(device, out); });
    });
  });
}

// Through each link to an interface: the kernel follows it, and libudev gives each device
// found below it its own path.
bool addDriver(const std::string& driver, Paths& out) {
  return eachEntry(driver, isInterfaceLink,
                   [&out](const std::string& interface, auto) { return addInterface(interface, out); });
}

}  // namespace

std::optional<std::vector<std::string>> UsbStorageBlockPaths() {
  Paths paths;
  if (!eachEntry(kUsbDrivers, isStorageDriver,
                 [&paths](const std::string& driver, auto) { return addDriver(driver, paths); }))
    return std::nullopt;
  return paths;
}

}  // namespace tovra
