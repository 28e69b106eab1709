// SPDX-License-Identifier: Apache-2.0
#pragma once
// A private mount namespace in which fixed system paths (/etc/korvel, /etc/security,
// /dev/log) show directories and files of the benchmark. The real /etc and /dev are never
// written: where a mount point is missing, its parent is overlaid with a throw-away layer that
// exists in this namespace only.
#include <string>
#include <vector>

namespace bench {

struct Bind {
  std::string source;
  std::string target;
  bool directory = true;
};

// For the calling process and whatever it starts from now on. scratch: an existing directory
// of the caller's, for the overlay layers. Dies on any failure: a benchmark that runs against
// the host's real files must not report.
void EnterPrivateMounts(const std::vector<Bind>& binds, const std::string& scratch);

}  // namespace bench
