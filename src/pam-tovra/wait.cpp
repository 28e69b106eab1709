// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/wait.hpp"

#include <errno.h>
#include <poll.h>

#include <string_view>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "pam-tovra/devices.hpp"
#include "pam-tovra/udev_handles.hpp"

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view textOrEmpty(const char* text) { return text ? text : ""; }

struct Subscription {
  UdevPtr context;
  UdevMonitorPtr monitor;
};

// Events after udev has run its rules, so that ID_BUS is set and the node exists.
commons::Result<Subscription> subscribe() {
  Subscription s;
  s.context.reset(udev_new());
  if (!s.context) return commons::Fail(commons::Format("udev_new: %s", commons::ErrnoText(errno)));
  s.monitor.reset(udev_monitor_new_from_netlink(s.context.get(), "udev"));
  if (!s.monitor) return commons::Fail(commons::Format("udev monitor: %s", commons::ErrnoText(errno)));
  if (int r = udev_monitor_filter_add_match_subsystem_devtype(s.monitor.get(), "block", "partition"); r < 0)
    return commons::Fail(commons::Format("udev monitor filter: %s", commons::ErrnoText(-r)));
  if (int r = udev_monitor_enable_receiving(s.monitor.get()); r < 0)
    return commons::Fail(commons::Format("udev monitor: %s", commons::ErrnoText(-r)));
  return s;
}

// The node of an added USB partition among the events queued now, if any. A bad message or
// an overflow yields no device and is passed over: the socket stays readable while data is
// queued, so the next poll comes back.
std::string takeAddedUsbPartition(udev_monitor* monitor) {
  UdevDevicePtr device(udev_monitor_receive_device(monitor));
  if (!device || textOrEmpty(udev_device_get_action(device.get())) != "add") return "";
  if (!IsUsbPartition(textOrEmpty(udev_device_get_devtype(device.get())),
                      textOrEmpty(udev_device_get_property_value(device.get(), "ID_BUS"))))
    return "";
  return std::string(textOrEmpty(udev_device_get_devnode(device.get())));
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

WaitReport waitForEvent(udev_monitor* monitor, Clock::time_point deadline) {
  pollfd watched{udev_monitor_get_fd(monitor), POLLIN, 0};
  for (;;) {
    const int timeout = millisecondsUntil(deadline);
    if (timeout == 0) return {WaitEnd::TimedOut, ""};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {WaitEnd::Unavailable, commons::Format("poll: %s", commons::ErrnoText(errno))};
    if (ready == 0) continue;
    if ((watched.revents & POLLNVAL) != 0) return {WaitEnd::Unavailable, "udev monitor: the event socket is gone"};
    // Also after POLLERR alone: the read takes the pending error (an overflow) away.
    if (std::string node = takeAddedUsbPartition(monitor); !node.empty()) return {WaitEnd::Added, node};
  }
}

}  // namespace

WaitReport WaitForUsbPartition(std::chrono::seconds limit, const std::function<void()>& announce) {
  auto subscription = subscribe();
  if (!subscription) return {WaitEnd::Unavailable, subscription.error().message};
  if (AnyUsbPartition()) return {WaitEnd::AlreadyPresent, ""};
  const Clock::time_point deadline = Clock::now() + limit;
  announce();
  return waitForEvent(subscription->monitor.get(), deadline);
}

}  // namespace tovra
