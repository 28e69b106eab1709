// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether a PAM transaction comes from the network, judged from what the host program put in
// PAM_RHOST and PAM_TTY (pam_tovra(8) has the table of hosts this rule was drawn from).
#include <optional>
#include <string>
#include <string_view>

#include "pam-tovra/login_session.hpp"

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

// A virtual console of this machine ("tty3", "/dev/tty3") or a display on it (":0", ":1.0"):
// what a console's login and a display manager's greeter set PAM_TTY to.
bool IsLocalConsoleOrDisplay(std::string_view tty);

// What speaks for a local transaction, once none of the signs above marks it as remote.
struct LocalEvidence {
  std::string_view tty;
  // "TMUX" or "STY" when the transaction runs inside tmux or screen, else empty: their sessions
  // may be attached from anywhere, over ssh as well, and their terminals carry no address.
  std::string_view multiplexer;
  std::optional<LoginSession> session;  // logind's view, where it runs and has one
};

// Why the evidence does not show a local session, or none when it does. A session logind knows
// must be local, at a seat and of a terminal or display type; without one, PAM_TTY must be a
// local console or display. Anything else, PAM_TTY unset included, is no evidence.
std::optional<std::string> WhyNotLocal(const LocalEvidence& evidence);

// "localhost" and its usual aliases, a loopback address, or hostName itself, ignoring case.
bool IsLocalName(std::string_view name, std::string_view hostName);

}  // namespace tovra
