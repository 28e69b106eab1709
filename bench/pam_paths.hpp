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

}  // namespace bench::pam
