// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pass service: a root process on a Unix socket that runs the stick part of every login
// on the machine. The caller (the module in a host, or any program that connects) can neither
// signal, trace nor stop it, so no stick or lock waits for a caller. It serves each connection
// on a thread of its own, a bounded number at once.
//
// Who may ask for what, by the caller's effective uid as the kernel reports it (SO_PEERCRED):
// root hosts (su, sudo, sshd, login) for any user, as in the host itself; any other caller
// only for the user it is, one pass at a time, and a failed pass answers no sooner than
// kFailureDelay after it began, so that the pass is no faster a password oracle than pam_unix.
// From such a caller nothing but the password, and the debug and wait of its own pass, is taken
// as said. Connections count per user: a caller's own uid, or, for a root caller started by
// another user (a setuid su or sudo), that user's real uid; root's own hosts count as no one.
#include <chrono>

namespace tovrapass {

inline constexpr auto kFailureDelay = std::chrono::seconds(2);
inline constexpr auto kRequestLimit = std::chrono::seconds(5);  // for the request to arrive
inline constexpr auto kQueueLimit = std::chrono::seconds(30);   // for a pass slot or derivation memory
inline constexpr int kMaxPasses = 16;                           // passes at once
inline constexpr int kMaxConnections = 128;                     // connections served or waiting
inline constexpr int kMaxConnectionsPerUser = 4;                // of one user but root

// Out of descriptors or kernel memory, before accept is tried again.
inline constexpr auto kExhaustedPause = std::chrono::milliseconds(100);

// Serves connections on the listening socket until it fails; returns the exit status.
int Serve(int listenFd);

}  // namespace tovrapass
