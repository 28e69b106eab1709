// SPDX-License-Identifier: Apache-2.0
#pragma once
// The login manager's view of the session that the calling process belongs to.
#include <optional>
#include <string>

namespace tovra {

struct LoginSession {
  std::string id;
  bool remote = false;  // its client came from the network (sshd's sessions, for one)
  std::string type;     // "tty", "x11", "wayland", "mir" or "unspecified"
  bool seated = false;  // it sits at a seat: a screen, a keyboard, a console of this machine
};

// The session of this process, as logind tells it; none where logind does not run (no
// /run/systemd/seats), where libsystemd cannot be loaded, or when the process belongs to no
// session (a getty's login, a user service). libsystemd is loaded only here, the first time it
// is needed, so that a host that never asks pays nothing for it.
std::optional<LoginSession> CallerLoginSession();

}  // namespace tovra
