// SPDX-License-Identifier: Apache-2.0
#pragma once
// A private mount namespace in which fixed system paths (/etc/korvel, /etc/security,
// /dev/log, ...) show directories and files of a test or a benchmark. The real /etc and /dev
// are never written: where a mount point is missing, its parent is overlaid with a throw-away
// layer that exists in this namespace only. Needs nothing but libc, so that the small runners
// of the benchmarks link it and nothing else of ours.
#include <string>
#include <vector>

namespace testsupport {

struct Bind {
  std::string source;
  std::string target;
  bool directory = true;
};

// For the calling process (a child, normally) and whatever it starts from now on. scratch: an
// existing directory of the caller's, for the overlay layers. Returns what failed, with the
// errno text, or "" on success; the namespace is then unusable and the caller must stop.
std::string EnterPrivateMounts(const std::vector<Bind>& binds, const std::string& scratch);

// One more bind mount in the namespace entered; "" or what failed.
std::string BindOver(const std::string& source, const std::string& target);

// Makes path absent in the namespace entered (its parent overlaid, path removed from the
// overlay only); nothing when it is absent already. "" or what failed. Mounts beneath the
// parent are hidden by the overlay too: bind them again afterwards.
std::string HidePath(const std::string& path, const std::string& scratch);

}  // namespace testsupport
