// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the PAM benchmark's launcher and runner agree on.
namespace bench::pam {

// Set by the launcher to its directory: security/, korvel/ and scratch/log (the logger socket)
// are shown at /etc/security, /etc/korvel and /dev/log in the runner's mount namespace.
inline constexpr const char* kSandboxVariable = "BENCH_PAM_SANDBOX";
inline constexpr const char* kUser = "benchuser";
inline constexpr const char* kTovraService = "korvel-bench-tovra";
inline constexpr const char* kPermitService = "korvel-bench-permit";
// The peer: Debian's pam_u2f, unpacked (not installed) by scripts/bench.sh. The launcher sets
// up its service only when kPeerU2fVariable names the module; its libraries are in the
// directory that kPeerLibsVariable names.
inline constexpr const char* kU2fService = "korvel-bench-u2f";
inline constexpr const char* kPeerU2fVariable = "BENCH_PEER_PAM_U2F";
inline constexpr const char* kPeerLibsVariable = "BENCH_PEER_LIBS";

}  // namespace bench::pam
