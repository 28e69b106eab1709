// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>

namespace tovra {

namespace {

constexpr std::array<std::string_view, 6> kLoopbackNames = {
    "localhost", "localhost.localdomain", "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};

// What sshd sets PAM_TTY to before authentication; older builds wrote "NODEVssh".
constexpr std::array<std::string_view, 2> kSshTtys = {"ssh", "NODEVssh"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool isLoopbackAddress(std::string_view text) {
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// An X display name is [HOST]:DISPLAY[.SCREEN]; without a host it is on this machine.
bool isDisplayOnAnotherHost(std::string_view tty, std::string_view hostName) {
  if (tty.starts_with("/")) return false;  // a device path, such as /dev/tty1
  const auto colon = tty.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view display = tty.substr(colon + 1);
  if (display.empty() || display.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  const std::string_view host = tty.substr(0, colon);
  return !host.empty() && !IsLocalName(host, hostName);
}

}  // namespace

bool IsLocalName(std::string_view name, std::string_view hostName) {
  for (std::string_view alias : kLoopbackNames) {
    if (sameIgnoringCase(name, alias)) return true;
  }
  if (!hostName.empty() && sameIgnoringCase(name, hostName)) return true;
  return name.find('\0') == std::string_view::npos && isLoopbackAddress(name);
}

bool IsRemoteTransaction(std::string_view rhost, std::string_view tty, std::string_view hostName) {
  if (!rhost.empty() && !IsLocalName(rhost, hostName)) return true;
  if (std::find(kSshTtys.begin(), kSshTtys.end(), tty) != kSshTtys.end()) return true;
  return isDisplayOnAnotherHost(tty, hostName);
}

}  // namespace tovra
