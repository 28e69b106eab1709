// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether a PAM transaction comes from the network, judged from what the host program put in
// PAM_RHOST and PAM_TTY (pam_tovra(8) has the table of hosts this rule was drawn from).
#include <string>
#include <string_view>

namespace tovra {

// rhost and tty are the items' texts, empty when unset; hostName is this machine's name.
// Remote: PAM_RHOST names anything but this machine; or PAM_TTY is sshd's "ssh" (what it sets
// for the whole authentication, with or without a terminal), or an X display on another host.
bool IsRemoteTransaction(std::string_view rhost, std::string_view tty, std::string_view hostName);

// Whether the login session on the terminal that tty names (as PAM_TTY gives it: "pts/3",
// "/dev/pts/3", "tty1") came from the network: its record in the utmp file at utmpPath
// carries a client address that is not a loopback one, as sshd's and login -h's records do.
// su or sudo inside such a session show only the terminal. Terminals of tmux, screen or mosh
// carry no address and count as local; an unreadable file or no record finds nothing.
bool IsNetworkTerminal(std::string_view tty, const std::string& utmpPath);

// "localhost" and its usual aliases, a loopback address, or hostName itself, ignoring case.
bool IsLocalName(std::string_view name, std::string_view hostName);

}  // namespace tovra
