// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/pass_home.hpp"

#include "pam-tovra/syslog.hpp"
#include "pam-tovra/wait.hpp"

namespace tovra {

namespace {

// wait=SECONDS. Whatever the wait ends with, the pass runs as usual: after a time-out it
// finds no stick and says so in its own words.
void waitForStick(std::chrono::seconds limit) {
  const int seconds = static_cast<int>(limit.count());
  const WaitReport report = WaitForUsbPartition(limit, [seconds] {
    SysLogDebug("Waiting up to %d s for a USB stick", seconds);
    StdOutLog("Insert your USB stick");
  });
  switch (report.end) {
    case WaitEnd::AlreadyPresent: SysLogDebug("A USB partition is present, no wait"); break;
    case WaitEnd::Added: SysLogDebug("USB partition %s added", report.detail); break;
    case WaitEnd::TimedOut: SysLogDebug("No USB partition added within %d s", seconds); break;
    case WaitEnd::Unavailable: SysLogErr("Error while waiting for a USB stick : %s", report.detail); break;
  }
}

}  // namespace

void WaitForStickIfAsked(std::chrono::seconds limit) {
  if (limit.count() > 0) waitForStick(limit);
}

AuthResult RunRequestedPass(std::string_view user, std::string_view password, std::chrono::seconds wait) {
  WaitForStickIfAsked(wait);
  return pamAuthenticate(user, password);
}

}  // namespace tovra
