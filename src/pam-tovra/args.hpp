// SPDX-License-Identifier: Apache-2.0
#pragma once
// The module arguments of the PAM line. Each is off by default, so that a line without
// arguments behaves as it always has.
#include <chrono>
#include <string>
#include <vector>

namespace tovra {

struct ModuleArgs {
  bool denyRemote = false;           // deny_remote
  bool conv = false;                 // conv
  bool debug = false;                // debug
  std::chrono::seconds wait{0};      // wait=SECONDS; 0: do not wait
  std::vector<std::string> ignored;  // one log line per argument not taken, in order
};

inline constexpr int kMinWaitSeconds = 1;
inline constexpr int kMaxWaitSeconds = 120;

// Later arguments override earlier ones, as in most PAM modules; what is not understood is
// ignored and described in `ignored`.
ModuleArgs ParseModuleArgs(int argc, const char* const* argv);

}  // namespace tovra
