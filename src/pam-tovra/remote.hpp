// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether a PAM transaction comes from the network, judged from what the host program put in
// PAM_RHOST and PAM_TTY (pam_tovra(8) has the table of hosts this rule was drawn from).
#include <string_view>

namespace tovra {

// rhost and tty are the items' texts, empty when unset; hostName is this machine's name.
// Remote: PAM_RHOST names anything but this machine; or PAM_TTY is sshd's "ssh" (what it sets
// for the whole authentication, with or without a terminal), or an X display on another host.
bool IsRemoteTransaction(std::string_view rhost, std::string_view tty, std::string_view hostName);

// "localhost" and its usual aliases, a loopback address, or hostName itself, ignoring case.
bool IsLocalName(std::string_view name, std::string_view hostName);

}  // namespace tovra
